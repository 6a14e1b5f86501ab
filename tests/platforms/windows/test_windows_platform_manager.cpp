/*
 * Runs the Windows platform manager against temporary folders, so no real upload root or program
 * data folder is touched. The fixture hands the manager a callback for the data folder and a fixed
 * upload root; the tests then change the folder, an environment variable or the files on disk and
 * ask again. Failures are provoked by putting a plain file where a folder is needed, and locks by
 * holding a file open through the Win32 API.
 */
#include "platforms/windows/windows_platform_manager.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "platforms/base/open_folder.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

class WindowsPlatformManagerTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    fs::path data_dir = dir / "programdata" / "Brovik Tarvel";
    fs::path upload_root = dir / "C" / "Brovik";
    // The callback reads data_dir through this, so a test that assigns a new path changes the
    // manager's next answer. dir has to stay declared first, because the initialisers after it
    // build on it.
    WindowsPlatformManager manager{[this] { return data_dir; }, upload_root};
};

TEST_F(WindowsPlatformManagerTest, FixedAnswersAndTheClientsDataFolderAskedAtEveryCall) {
    EXPECT_EQ(manager.get_platform_name(), "Windows");
    EXPECT_FALSE(manager.setup_autostart(true));
    EXPECT_FALSE(manager.is_autostart_enabled());
    EXPECT_FALSE(manager.is_autostart_supported());
    EXPECT_EQ(manager.get_executable_path().filename(), "test_platforms.exe");
    EXPECT_EQ(manager.get_user_config_dir(true, "Brovik Tarvel"), data_dir);
    data_dir = dir / "programdata" / "Brovik Tarvel" / "clients" / "client-0123456789abcdef";
    EXPECT_EQ(manager.get_user_config_dir(false, "Brovik Tarvel"), data_dir);
}

TEST_F(WindowsPlatformManagerTest, AppDataDirIsLocalAppDataCreatedWhenMissing) {
    // One after the other: a ScopedEnv reads the value it restores through getenv.
    {
        const fs::path local = dir / utf8_path("Local \xC3\xA4");  // Local ä
        test::ScopedEnv named("LOCALAPPDATA", path_text(local));
        EXPECT_EQ(manager.get_app_data_dir(), local);
        EXPECT_EQ(manager.get_config_dir(), local);
        EXPECT_TRUE(fs::is_directory(local));
    }
    // A plain file as the parent makes the folder impossible to create. The path is still
    // returned, and the failure shows as a single log message.
    test::write_file(dir / "file", "");
    test::ScopedEnv unusable("LOCALAPPDATA", path_text(dir / "file" / "Local"));
    LogCapture logs;
    EXPECT_EQ(manager.get_app_data_dir(), dir / "file" / "Local");
    EXPECT_EQ(logs.messages().size(), 1U);
}

TEST_F(WindowsPlatformManagerTest, ResolveUploadPathTrimsTheConfiguredPathOrMakesTheDefault) {
    struct Case {
        std::optional<std::string_view> configured;
        fs::path expected;
    };
    const Case cases[] = {
        {"  D:\\Scans \t", L"D:\\Scans"},
        {"\\\\server\\share\\Scans \xC3\xA4", L"\\\\server\\share\\Scans \u00e4"},
        {"", upload_root},
        {" \t ", upload_root},
        {std::nullopt, upload_root},
    };
    for (const auto& c : cases) {
        // Clears what an earlier fallback case created, so the check below sees the work of this
        // case alone.
        fs::remove_all(dir / "C");
        // Compares the native text, because comparing paths element by element would not notice a
        // different separator.
        EXPECT_EQ(manager.resolve_upload_path(c.configured).native(), c.expected.native());
        EXPECT_EQ(fs::is_directory(upload_root), c.expected == upload_root);
    }
    fs::remove_all(dir / "C");
    test::write_file(dir / "C", "not a folder");
    EXPECT_THROW(manager.get_default_upload_root(), OSError);
}

// The test by path and by the name in the folder held open agree; a handle that writes
// the file makes it locked, one that only reads does not, and asking creates nothing.
TEST_F(WindowsPlatformManagerTest, AFileOpenForWritingElsewhereIsLocked) {
    const fs::path file = dir / utf8_path("scan \xE6\x96\x87.pdf");  // scan 文.pdf
    test::write_file(file, "document content");
    // Asks both ways about one file, by full path first and then by name within the opened parent,
    // so one comparison covers both overloads.
    const auto both = [&](const fs::path& path) {
        const OpenFolder folder = OpenFolder::open(path.parent_path());
        return std::vector<bool>{manager.is_file_locked(path),
                                 manager.is_file_locked(folder, path_text(path.filename()))};
    };
    struct Case {
        const char* name;
        DWORD access;
        bool locked;
    };
    const Case cases[] = {
        {"open for writing", GENERIC_WRITE, true},
        {"open for reading and writing", GENERIC_READ | GENERIC_WRITE, true},
        {"open for reading", GENERIC_READ, false},
    };
    for (const Case& c : cases) {
        // The holder shares reading and writing in each case, so the cases differ in the access it
        // asks for and not in what it permits others.
        const HANDLE holder =
            CreateFileW(file.c_str(), c.access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(holder, INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(both(file), std::vector<bool>(2, c.locked)) << c.name;
        CloseHandle(holder);
        EXPECT_EQ(both(file), std::vector<bool>(2, false)) << c.name << ", after the close";
    }
    EXPECT_EQ(test::read_file(file), "document content");
    const fs::path missing = dir / "gone.pdf";
    // A file that does not exist counts as locked both ways, although nobody holds it.
    EXPECT_EQ(both(missing), std::vector<bool>(2, true));
    EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
}  // namespace tarvel::platform
