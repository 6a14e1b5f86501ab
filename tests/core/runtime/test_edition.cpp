#include "core/runtime/edition.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using test::IsolatedMachine;
using test::ScopedEnv;

TEST(ClientId, AcceptsOnlyTheIdentifierRule) {
    const struct {
        std::string id;
        bool valid;
    } cases[] = {
        {"a", true},
        {"9x", true},
        {"client-0123456789abcdef", true},
        {std::string(64, 'a'), true},
        {std::string(65, 'a'), false},
        {"-a", false},
        {"A", false},
        {"a_b", false},
        {"a b", false},
        {"", false},
        {" a", false},
        {"a-", true},
        {"Acme", false},
        {"\xc3\xa9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_client_id(c.id), c.valid) << c.id;
        if (c.valid) {
            EXPECT_EQ(client_id(c.id), c.id);
        } else {
            EXPECT_THROW(client_id(c.id), ValueError) << c.id;
        }
    }
}

TEST(ClientId, ComesFromTheEnvironment) {
    {
        ScopedEnv unset("TARVEL_CLIENT_ID", std::nullopt);
        EXPECT_EQ(client_id(), "default");
    }
    {
        ScopedEnv set("TARVEL_CLIENT_ID", "acme");
        EXPECT_EQ(client_id(), "acme");
    }
    ScopedEnv empty("TARVEL_CLIENT_ID", "");
    try {
        client_id();
        FAIL() << "an empty identifier must be refused";
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Invalid client identifier");
    }
}

TEST(ServiceName, DefaultHasNoSuffix) {
    EXPECT_EQ(get_service_name("default"), "BrovikTarvel");
    EXPECT_EQ(get_service_name("monitor"), "BrovikTarvel-monitor");
    EXPECT_EQ(get_service_name("client-0123456789abcdef"), "BrovikTarvel-client-0123456789abcdef");
    EXPECT_THROW(get_service_name("Bad"), ValueError);
}

TEST(DataFolders, DefaultClientLivesInTheMachineWideFolder) {
    IsolatedMachine machine;
    EXPECT_EQ(get_server_root(), machine.data_root());
    EXPECT_EQ(get_server_data_dir("default"), machine.data_root());
    const auto client = get_server_data_dir("client-0123456789abcdef");
    EXPECT_EQ(client, machine.data_root() / "clients" / "client-0123456789abcdef");
    EXPECT_TRUE(fs::is_directory(client));
    EXPECT_EQ(get_status_file("client-0123456789abcdef"), client / "status.json");
    EXPECT_FALSE(fs::exists(client / "status.json"));
    EXPECT_EQ(get_commands_dir(), machine.data_root() / "commands");
    EXPECT_TRUE(fs::is_directory(machine.data_root() / "commands"));
    const auto perms = fs::status(machine.data_root()).permissions();
    EXPECT_EQ(perms & fs::perms::others_all, fs::perms::none);
}

// Without PROGRAMDATA the folder is the Linux-style one, unless a machine already keeps
// its data under the product's name.
TEST(DataFolders, WithoutProgramDataAStoredFolderUnderTheProductsNameIsKept) {
    test::TempDir system_data;
    EXPECT_EQ(default_server_root(system_data.path()), system_data / "brovik-tarvel");
    fs::create_directory(system_data / "brovik-tarvel");
    test::write_file(system_data / "Brovik Tarvel", "a file is no data folder");
    EXPECT_EQ(default_server_root(system_data.path()), system_data / "brovik-tarvel");
    fs::remove(system_data / "Brovik Tarvel");
    fs::create_directory(system_data / "Brovik Tarvel");
    EXPECT_EQ(default_server_root(system_data.path()), system_data / "Brovik Tarvel");
}

TEST(Edition, EnablingSetsTheEnvironmentForChildren) {
    ScopedEnv unset("TARVEL_SERVER_MODE", std::nullopt);
    enable_server_edition();
    EXPECT_TRUE(is_server_edition());
    EXPECT_STREQ(std::getenv("TARVEL_SERVER_MODE"), "1");
}

}  // namespace
}  // namespace tarvel::core
