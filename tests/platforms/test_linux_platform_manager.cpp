/*
 * Checks the Linux manager's answers about folders and its test for files in use. Folder settings
 * come from a callback, the environment and a constructor argument, all pointed into a temporary
 * folder here. The lock test is run by path and through an open folder while a HoldingChild in a
 * second process has the file open or locked. The factory test at the end covers detection of the
 * platform and creation of the manager.
 */
#include "platforms/linux/linux_platform_manager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "platforms/base/file_lock.hpp"
#include "platforms/base/open_folder.hpp"
#include "platforms/holding_child.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using test::HoldingChild;
using test::LogCapture;

// The members are initialised in the order written, so upload_root exists before it is handed to
// the manager. The callback reads data_dir at the time of the call, so a test may change the field
// after construction.
class LinuxPlatformManagerTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path data_dir = dir / "programdata" / "Brovik Tarvel";
    fs::path upload_root = dir / "srv" / "Brovik";
    LinuxPlatformManager manager{[this] { return data_dir; }, upload_root};
};

TEST_F(LinuxPlatformManagerTest, FixedAnswers) {
    EXPECT_EQ(manager.get_platform_name(), "Linux");
    EXPECT_FALSE(manager.setup_autostart(true));
    EXPECT_FALSE(manager.is_autostart_enabled());
    EXPECT_FALSE(manager.is_autostart_supported());
    // The path is that of the running test binary, so this depends on the name of the build
    // target.
    EXPECT_EQ(manager.get_executable_path().filename(), "test_platforms");
}

TEST_F(LinuxPlatformManagerTest, UserConfigDirIsAskedForAtEveryCall) {
    EXPECT_EQ(manager.get_user_config_dir(true, "Brovik Tarvel"), data_dir);
    // The new value must show in the next call, so the manager may not keep the first answer.
    // Neither the flag nor the application name alters the path.
    data_dir = dir / "programdata" / "Brovik Tarvel" / "clients" / "client-0123456789abcdef";
    EXPECT_EQ(manager.get_user_config_dir(false, "Brovik Tarvel"), data_dir);
}

TEST_F(LinuxPlatformManagerTest, AppDataDirFollowsXdgAndIsCreated) {
    struct Case {
        std::optional<std::string> xdg;
        fs::path expected;
    };
    // An empty XDG_DATA_HOME counts as unset, and both fall back to .local/share below HOME.
    const Case cases[] = {
        {(dir / "xdg").string(), dir / "xdg"},
        {std::string(), dir / "home" / ".local" / "share"},
        {std::nullopt, dir / "home" / ".local" / "share"},
    };
    test::ScopedEnv home("HOME", (dir / "home").string());
    for (const auto& c : cases) {
        test::ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        // The last two cases expect the same folder, so it is removed each time to show that the
        // call itself creates it.
        fs::remove_all(c.expected);
        EXPECT_EQ(manager.get_app_data_dir(), c.expected);
        EXPECT_EQ(manager.get_config_dir(), c.expected);
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
}

TEST_F(LinuxPlatformManagerTest, AppDataDirThatCannotBeCreatedIsStillReturned) {
    // A regular file as a parent makes creation fail for root too, which a folder without
    // permissions would not. The path is still returned, and one message is logged.
    test::write_file(dir / "file", "");
    test::ScopedEnv xdg("XDG_DATA_HOME", (dir / "file" / "share").string());
    LogCapture logs;
    EXPECT_EQ(manager.get_app_data_dir(), dir / "file" / "share");
    EXPECT_EQ(logs.messages().size(), 1U);
}

TEST_F(LinuxPlatformManagerTest, ResolveUploadPath) {
    struct Case {
        std::optional<std::string_view> configured;
        fs::path expected;
        std::string log;
    };
    const std::string default_log = "Using default base_path: " + upload_root.string();
    // Blanks and tabs are trimmed at both ends but kept inside a name. A value of nothing but
    // blanks is treated like an absent one and selects the default.
    const Case cases[] = {
        {"  /data/Scans \t", "/data/Scans", "Using configured base_path: /data/Scans"},
        {"/data/With Blank", "/data/With Blank", "Using configured base_path: /data/With Blank"},
        {"", upload_root, default_log},
        {" \t ", upload_root, default_log},
        {std::nullopt, upload_root, default_log},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir / "srv");
        LogCapture logs;
        EXPECT_EQ(manager.resolve_upload_path(c.configured), c.expected);
        EXPECT_EQ(logs.messages(), std::vector<std::string>{c.log});
        // The default folder is created only when it is the answer; a configured path must not
        // bring it into being.
        EXPECT_EQ(fs::is_directory(upload_root), c.expected == upload_root);
    }
}

TEST_F(LinuxPlatformManagerTest, DefaultUploadRootThatCannotBeCreatedIsAnOSError) {
    test::write_file(dir / "srv", "not a folder");
    EXPECT_THROW(manager.get_default_upload_root(), OSError);
}

class FileLockedTest : public LinuxPlatformManagerTest {
  protected:
    void SetUp() override { test::write_file(file, "document content"); }
    // The test by path and by the name in the folder held open, which must agree.
    std::vector<std::pair<const char*, bool>> both_tests(const fs::path& path) const {
        // The parent folder has to exist and be readable, but the file itself need not, which the
        // test for a missing file relies on.
        const OpenFolder folder = OpenFolder::open(path.parent_path());
        return {{"by path", manager.is_file_locked(path)},
                {"in the open folder", manager.is_file_locked(folder, path.filename().string())}};
    }
    fs::path file = dir / "scan.pdf";
};

TEST_F(FileLockedTest, ReflectsWhatAnotherProcessHolds) {
    struct Case {
        const char* name;
        int open_flags;
        int flock_operation;  // 0: none
        bool locked;
    };
    // A writer counts as holding the file without any flock, and an exclusive flock counts even on
    // a read-only descriptor. Readers and shared locks do not count.
    const Case cases[] = {
        {"open for writing", O_WRONLY, 0, true},
        {"open for reading and writing", O_RDWR, 0, true},
        {"exclusive flock", O_RDONLY, LOCK_EX, true},
        {"open for reading", O_RDONLY, 0, false},
        {"shared flock", O_RDONLY, LOCK_SH, false},
    };
    for (const auto& c : cases) {
        {
            HoldingChild holder([&](const auto& hold) {
                // Opened inside the child, so the hold belongs to another process. The descriptor
                // is left open and goes with the child's exit.
                const int fd = ::open(file.c_str(), c.open_flags);
                if (fd < 0 || (c.flock_operation != 0 && ::flock(fd, c.flock_operation) != 0)) {
                    return 3;
                }
                hold();
                return 0;
            });
            for (const auto& [form, locked] : both_tests(file)) {
                EXPECT_EQ(locked, c.locked) << c.name << ", " << form;
            }
            EXPECT_EQ(holder.release(), 0) << c.name;
        }
        // The child has been waited for, so whatever it held is gone and the answer must turn
        // back.
        for (const auto& [form, locked] : both_tests(file)) {
            EXPECT_FALSE(locked) << c.name << " after the holder ended, " << form;
        }
    }
}

TEST_F(FileLockedTest, AskingChangesNothing) {
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    for (const auto& [form, locked] : both_tests(file)) {
        EXPECT_FALSE(locked) << form;
    }
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(test::read_file(file), "document content");
    EXPECT_EQ(after.st_size, before.st_size);
    // Seconds and nanoseconds are both compared, so even a write of the same content would show.
    EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    // The lease and the shared lock were given back.
    const int writer = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
    // O_NONBLOCK makes the open fail at once if a lease were still held, where a plain open would
    // wait for the lease to be broken.
    EXPECT_GE(writer, 0);
    ::close(writer);
    EXPECT_TRUE(FileLock::try_acquire(file).has_value());
}

TEST_F(FileLockedTest, AMissingFileIsNotCreatedAndIsLeftAlone) {
    const fs::path missing = dir / "gone.pdf";
    // A file that cannot be found is reported as locked, so a caller that skips locked files
    // passes it over.
    for (const auto& [form, locked] : both_tests(missing)) {
        EXPECT_TRUE(locked) << form;
    }
    EXPECT_FALSE(fs::exists(missing));
}

TEST_F(FileLockedTest, AFifoDoesNotStallTheCaller) {
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opening a pipe for reading normally waits for a writer, and there is none here, so a
    // blocking open would hang the test.
    for (const auto& [form, locked] : both_tests(fifo)) {
        EXPECT_FALSE(locked) << form;
    }
}

// A link put where a listed file was must not have its target tested in its place.
TEST_F(FileLockedTest, ALinkInTheOpenFolderIsNotFollowed) {
    const fs::path link = dir / "link.pdf";
    fs::create_symlink(file, link);
    // By path the link is followed to the unlocked file. By name in the open folder it is not
    // followed and counts as locked.
    EXPECT_FALSE(manager.is_file_locked(link));
    EXPECT_TRUE(manager.is_file_locked(OpenFolder::open(dir.path()), "link.pdf"));
}

TEST(PlatformFactory, DetectsLinuxOnceAndMakesItsManager) {
    // Called once before the log is captured, because the first detection may write a message. The
    // second call must stay silent, which shows that the result is kept.
    const std::string first = PlatformFactory::get_platform_name();
    LogCapture logs;
    EXPECT_EQ(PlatformFactory::get_platform_name(), "linux");
    EXPECT_EQ(first, "linux");
    EXPECT_TRUE(logs.messages().empty());

    const auto manager =
        PlatformFactory::create_platform_manager([] { return fs::path("/data/client"); });
    ASSERT_NE(manager, nullptr);
    // The manager's display name is "Linux", while the factory's own name for the platform is
    // lower case.
    EXPECT_EQ(manager->get_platform_name(), "Linux");
    EXPECT_EQ(manager->get_user_config_dir(false, "Brovik Tarvel"), "/data/client");
}

}  // namespace
}  // namespace tarvel::platform
