// A client service with an account of its own, as an administrator sets it up: a local
// account made by the test, proved by PAM, the real executable started by the
// supervisor under that account, its engine working in the client's data folder
// through the granted access while another local user cannot even look in.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/clients/account_registry.hpp"
#include "core/clients/service_identity.hpp"
#include "core/runtime/edition.hpp"
#include "e2e/e2e_support.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/child_process.hpp"
#include "support/local_account.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

std::string status_line(int pid, const std::string& key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) {
            return line;
        }
    }
    return "";
}

// Runs the body as the user in a child; returns its exit code.
int as_user(uid_t uid, gid_t gid, const std::function<int()>& body) {
    ChildProcess child([&] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            return 100;
        }
        return body();
    });
    return child.wait();
}

// 0 when the file opens for reading, else the errno of the refusal.
int read_error(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

int list_error(const fs::path& path) {
    DIR* folder = ::opendir(path.c_str());
    if (folder == nullptr) {
        return errno;
    }
    ::closedir(folder);
    return 0;
}

class IdentityE2ETest : public testing::Test {
  protected:
    void SetUp() override {
        if (const auto reason = LocalAccount::unavailable()) {
            GTEST_SKIP() << *reason;
        }
        const passwd* other = ::getpwnam("nobody");
        if (other == nullptr) {
            GTEST_SKIP() << "the other local user is nobody, which this system lacks";
        }
        other_uid = other->pw_uid;
        other_gid = other->pw_gid;
        // The build tree may lie in a home folder that the account cannot enter: the
        // account gets a copy of the program and of its data files.
        program = copy_for_every_account(TARVEL_SERVER_EXE, machine.root());
        if (!program) {
            GTEST_SKIP() << "the temporary folder lies below a folder that others cannot enter";
        }
        const fs::path resources = machine.root() / "runtime" / "resources";
        fs::create_directories(resources);
        fs::copy(fs::path(TARVEL_SOURCE_DIR) / "resources", resources, fs::copy_options::recursive);
        fs::permissions(machine.root() / "runtime", fs::perms::others_read | fs::perms::others_exec,
                        fs::perm_options::add);
        account.emplace("Service-pass-1");
    }

    void TearDown() override { remove_every_service(); }

    IsolatedMachine machine;
    ScopedEnv resources{"TARVEL_RESOURCE_DIR", (machine.root() / "runtime").string()};
    ScopedEnv dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    std::optional<fs::path> program;
    std::optional<LocalAccount> account;
    uid_t other_uid = 0;
    gid_t other_gid = 0;
};

TEST_F(IdentityE2ETest, TheEngineRunsAsTheClientsAccountInFoldersOnlyItMayEnter) {
    const fs::path uploads = machine.root() / "uploads";
    const std::string id =
        core::AccountRegistry().add("Acme Corp", uploads, machine.root() / "legacy").id;
    const core::ServiceControl control = core::service_control_with_identity(*program);
    control.install(core::ClientId(id), false);
    core::ServiceIdentity(control).configure_client(core::ClientId(id), account->local_name(),
                                                    "Service-pass-1");

    ASSERT_TRUE(control.start_service(core::ClientId(id), core::START_TIMEOUT));
    const auto pid =
        platform::query_service_status(core::get_service_name(core::ClientId(id))).process_id;
    ASSERT_TRUE(pid.has_value());
    EXPECT_EQ(status_line(*pid, "Uid:"), fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}", account->uid()));
    EXPECT_EQ(status_line(*pid, "Gid:"), fmt::format("Gid:\t{0}\t{0}\t{0}\t{0}", account->gid()));

    // The engine publishes its state in the data folder as the account.
    const fs::path data = core::get_server_data_dir(core::ClientId(id));
    const fs::path status = data / "status.json";
    ASSERT_TRUE(wait_until([&] {
        struct stat info {};
        return ::stat(status.c_str(), &info) == 0 && info.st_uid == account->uid();
    })) << all_text_below(data / "logs");
    EXPECT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::Running);

    const uid_t uid = account->uid();
    const gid_t gid = account->gid();
    EXPECT_EQ(as_user(uid, gid, [&] { return read_error(data / "user.ini"); }), 0);
    EXPECT_EQ(as_user(uid, gid,
                      [&] {
                          std::ofstream out(uploads / "written-by-the-account.txt");
                          out << "x";
                          return out.good() ? 0 : 1;
                      }),
              0);
    EXPECT_EQ(as_user(other_uid, other_gid, [&] { return read_error(data / "user.ini"); }), EACCES);
    EXPECT_EQ(as_user(other_uid, other_gid, [&] { return list_error(data); }), EACCES);
    EXPECT_EQ(
        as_user(other_uid, other_gid, [&] { return list_error(machine.data_root() / "global"); }),
        EACCES);
}

}  // namespace
}  // namespace tarvel::test
