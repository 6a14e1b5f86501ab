/*
 * Tests how a client id turns into a service name and data paths, how the data root is chosen, and
 * how server mode is switched on. The default client owns the machine-wide root itself and has no
 * name suffix, while another client gets its id as a suffix and a folder below "clients". The
 * folder tests either run inside an IsolatedMachine or hand a temporary folder to
 * default_server_root().
 */
#include "core/runtime/edition.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platforms/base/folder_access.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using test::IsolatedMachine;
using test::ScopedEnv;

TEST(ServiceName, DefaultHasNoSuffix) {
    EXPECT_EQ(get_service_name(ClientId("default")), "BrovikTarvel");
    EXPECT_EQ(get_service_name(ClientId("monitor")), "BrovikTarvel-monitor");
    EXPECT_EQ(get_service_name(ClientId("client-0123456789abcdef")),
              "BrovikTarvel-client-0123456789abcdef");
}

TEST(DataFolders, DefaultClientLivesInTheMachineWideFolder) {
    IsolatedMachine machine;
    EXPECT_EQ(get_server_root(), machine.data_root());
    EXPECT_EQ(get_server_data_dir(ClientId("default")), machine.data_root());
    const auto client = get_server_data_dir(ClientId("client-0123456789abcdef"));
    EXPECT_EQ(client, machine.data_root() / "clients" / "client-0123456789abcdef");
    EXPECT_TRUE(fs::is_directory(client));
    EXPECT_EQ(get_status_file(ClientId("client-0123456789abcdef")), client / "status.json");
    // Asking for the status file only computes its path, whereas the client's folder and the
    // commands folder exist once their getters have returned.
    EXPECT_FALSE(fs::exists(client / "status.json"));
    EXPECT_EQ(get_commands_dir(ClientId("default")), machine.data_root() / "commands");
    EXPECT_TRUE(fs::is_directory(machine.data_root() / "commands"));
    // Closed to others as the platform closes a folder.
    const fs::path closed = machine.root() / "closed";
    fs::create_directory(closed);
    platform::close_to_others(closed);
    EXPECT_EQ(test::access_text(machine.data_root()), test::access_text(closed));
}

// Without PROGRAMDATA the folder is the Linux-style one, unless a machine already keeps
// its data under the product's name.
TEST(DataFolders, WithoutProgramDataAStoredFolderUnderTheProductsNameIsKept) {
    test::TempDir system_data;
    EXPECT_EQ(default_server_root(system_data.path()), system_data / "brovik-tarvel");
    fs::create_directory(system_data / "brovik-tarvel");
    // A plain file with the product's name must not win, so the choice has to test for a directory
    // and not for mere existence.
    test::write_file(system_data / "Brovik Tarvel", "a file is no data folder");
    EXPECT_EQ(default_server_root(system_data.path()), system_data / "brovik-tarvel");
    fs::remove(system_data / "Brovik Tarvel");
    fs::create_directory(system_data / "Brovik Tarvel");
    EXPECT_EQ(default_server_root(system_data.path()), system_data / "Brovik Tarvel");
}

TEST(Edition, EnablingSetsTheEnvironmentForChildren) {
    // The variable starts out absent, so the "1" read back below can only come from
    // enable_server_edition().
    ScopedEnv unset("TARVEL_SERVER_MODE", std::nullopt);
    enable_server_edition();
    EXPECT_TRUE(is_server_edition());
    EXPECT_STREQ(std::getenv("TARVEL_SERVER_MODE"), "1");
}

}  // namespace
}  // namespace tarvel::core
