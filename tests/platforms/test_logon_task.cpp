// The logon task as an autostart entry in a configuration folder of the test's own,
// started by a real desktop launcher.
#include "platforms/base/logon_task.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* GIO = "/usr/bin/gio";

class LogonTaskTest : public testing::Test {
  protected:
    // Only the program differs between tests. The delay of 15s comes back in the entry as
    // X-GNOME-Autostart-Delay=15.
    LogonTask task(const fs::path& program) const {
        return {"Brovik Tarvel Server Manager", "Shows the state.", program, {"--tray"}, 15s};
    }
    // The file name is the task's name in lower case with hyphens for the spaces.
    fs::path entry() const { return first / "autostart" / "brovik-tarvel-server-manager.desktop"; }

    test::TempDir dir;
    fs::path first = dir / "first";
    // Two folders are listed so that a test can tell that the first one is chosen. This member
    // comes last because its initializer uses dir and first, and members are initialized in the
    // order they are declared.
    test::ScopedEnv config_dirs{"XDG_CONFIG_DIRS",
                                first.string() + ":" + (dir / "second").string()};
};

TEST_F(LogonTaskTest, TheEntryLiesInTheFirstConfigurationFolder) {
    EXPECT_FALSE(logon_task_installed("Brovik Tarvel Server Manager"));
    install_logon_task(task("/opt/brovik/bin/brovik-tarvel-server"));
    EXPECT_TRUE(logon_task_installed("Brovik Tarvel Server Manager"));
    EXPECT_EQ(test::read_file(entry()),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Name=Brovik Tarvel Server Manager\n"
              "Comment=Shows the state.\n"
              "Exec=\"/opt/brovik/bin/brovik-tarvel-server\" --tray\n"
              "Terminal=false\n"
              "X-GNOME-Autostart-Delay=15\n");
    EXPECT_FALSE(fs::exists(dir / "second"));
}

TEST_F(LogonTaskTest, InstallingAgainReplacesTheEntry) {
    install_logon_task(task("/opt/one"));
    install_logon_task(task("/opt/two"));
    EXPECT_NE(test::read_file(entry()).find("Exec=\"/opt/two\" --tray\n"), std::string::npos);
    // A count of one shows that the second install wrote over the same file and left no temporary
    // file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(first / "autostart"), fs::directory_iterator()),
              1);
    remove_logon_task("Brovik Tarvel Server Manager");
    EXPECT_FALSE(logon_task_installed("Brovik Tarvel Server Manager"));
    // Removing a task that is already gone is no error.
    EXPECT_NO_THROW(remove_logon_task("Brovik Tarvel Server Manager"));
}

// Desktop launchers take "%" for the start of a field code, so a program's own "%" is
// doubled.
TEST_F(LogonTaskTest, APercentSignInTheProgramIsDoubled) {
    install_logon_task(task("/opt/100%/server"));
    EXPECT_NE(test::read_file(entry()).find("Exec=\"/opt/100%%/server\" --tray\n"),
              std::string::npos);
}

TEST_F(LogonTaskTest, WithoutConfigurationFoldersTheSystemsFolderServes) {
    // Overrides the fixture's value until the end of this test.
    test::ScopedEnv empty{"XDG_CONFIG_DIRS", ""};
    // This only looks and installs nothing, since the folder belongs to the system. The expected
    // answer is taken from the disk, so the test holds whether or not the program is installed on
    // the machine.
    EXPECT_EQ(logon_task_installed("Brovik Tarvel Server Manager"),
              fs::exists("/etc/xdg/autostart/brovik-tarvel-server-manager.desktop"));
}

// The launcher reads the entry as desktops do and runs the program under its own name,
// however odd that name is.
TEST_F(LogonTaskTest, ADesktopLauncherRunsTheProgramWithItsNameUnescaped) {
    if (!fs::exists(GIO)) {
        GTEST_SKIP() << "the desktop launcher gio (libglib2.0-bin) is missing";
    }
    // Holds characters that mean something to a shell or inside a quoted Exec value: space,
    // ampersand, angle brackets, dollar, both quotes, backtick and backslash. Each one has to
    // reach the launcher as plain text.
    const fs::path odd = dir / "odd & <dir> $HOME \"q\" 'a' `b` \\c x";
    fs::create_directories(odd);
    const fs::path program = odd / "tray&<prog>";
    const fs::path record = dir / "started.txt";
    // The script writes its own path and then each argument, each followed by a bar, so one string
    // shows both the name it ran under and how the arguments were split. The record lies outside
    // the odd folder, because a single quote in its path would end the quoting in the script.
    test::write_file(program,
                     "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > '" + record.string() + "'\n");
    fs::permissions(program, fs::perms::owner_all);

    install_logon_task(task(program));
    const auto launched = test::run_program(GIO, {"launch", entry().string()});
    ASSERT_EQ(launched.exit_code, 0) << launched.err;
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(record); }));
    // The shell creates the record before printf fills it, so its existence alone does not mean
    // that the content is complete.
    EXPECT_TRUE(test::wait_until([&] {
        return test::read_file(record) == program.string() + "|--tray|";
    })) << test::read_file(record);
}

}  // namespace
}  // namespace tarvel::platform
