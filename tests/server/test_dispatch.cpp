// The command line of the built executable, run as a real process.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "core/clients/service_control.hpp"
#include "platforms/base/service_manager.hpp"
#include "server/dispatch.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* NOT_CONNECTED =
    "The service process could not connect to the service controller.";
// Serves both as the expected error output and as the text searched for in the log file, so the
// two must carry the same wording.
constexpr const char* START_OF_NOTHING =
    "Service start failed: The specified service does not exist as an installed service.";

// One command line with its expected result. The message is written without its final line end,
// and an empty one means that nothing may appear on the error stream.
struct DispatchCase {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
};

// Where a case expects this text, the arguments were accepted and led to a window role; the
// missing display is what ended it.
constexpr const char* NO_DISPLAY =
    "The Server Manager needs a display: run it in a desktop session, or use the "
    "administration options of --help.";

// Builds the two-line refusal for the server's executable. The option is repeated exactly as
// typed, including a value joined to it, as in --client=acme.
std::string unknown_option(const std::string& option) {
    return "Unknown option: " + option + "\nRun brovik-tarvel-server --help for the options.";
}

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

// Without a display the window roles say so, so the cases never open a window.
TEST_P(DispatchTest, ExitStatusAndMessage) {
    // Made anew for each case, so services or settings left by one command line cannot influence
    // the next.
    IsolatedMachine machine;
    const auto& c = GetParam();
    const auto result = run_program(TARVEL_SERVER_EXE, c.args,
                                    {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.message.empty() ? "" : c.message + "\n");
}

// Status 1 stands for a request that was understood but refused or failed, status 2 for an option
// nobody knows. For --client -acme --bogus, the word after --client is taken as its operand
// although it starts with a dash, then --bogus is unknown, and this is reported before the bad
// identifier: status 2. Without --bogus a bad identifier gives status 1, as with -a.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, DispatchTest,
    ::testing::Values(
        DispatchCase{{"--client", "Acme"}, 1, "Invalid client identifier"},
        DispatchCase{{"--client", "Acme", "--service"}, 1, "Invalid client identifier"},
        DispatchCase{{"--install-service", "--client", "-a"}, 1, "Invalid client identifier"},
        DispatchCase{{"--service", "--client"}, 1, "--client requires a client identifier"},
        DispatchCase{{"--self-test-ui"}, 1, "--self-test-ui requires a report path"},
        DispatchCase{
            {"--self-test-ui", "a.json", "extra"}, 1, "--self-test-ui requires a report path"},
        DispatchCase{
            {"--self-test-monitoring"}, 1, "--self-test-monitoring requires a report path"},
        // A self-test option anywhere but first is no self-test: the default role follows.
        DispatchCase{{"--client", "acme", "--self-test-ui"}, 1, NO_DISPLAY},
        DispatchCase{{"--self-test-ui", "report.json", "--client", "Acme"},
                     1,
                     "--self-test-ui requires a report path"},
        DispatchCase{{"--self-test-monitoring", "report.json", "extra"},
                     1,
                     "--self-test-monitoring requires a report path"},
        // Outside the service manager there is no status channel.
        DispatchCase{{"--service", "--console"}, 1, NOT_CONNECTED},
        DispatchCase{{"--monitoring-service", "--console"}, 1, NOT_CONNECTED},
        DispatchCase{{"--console", "--auth-mode"}, 1, "Sign-in cancelled."},
        // The installer table's order decides, not the order on the command line: a
        // start of a service that does not exist fails, its stop succeeds.
        DispatchCase{{"--stop-service", "--start-service"}, 1, START_OF_NOTHING},
        DispatchCase{{"--client", "acme", "--start-service"}, 1, START_OF_NOTHING},
        DispatchCase{{"--install-tray-task", "--stop-service"}, 0, ""},
        DispatchCase{{"--stop-all-services"}, 0, ""},
        DispatchCase{{"--remove-all-services"}, 0, ""}, DispatchCase{{"--remove-tray-task"}, 0, ""},
        DispatchCase{{"--tray"}, 1, NO_DISPLAY}, DispatchCase{{}, 1, NO_DISPLAY},
        // Arguments that are not options leave the window role as it is.
        DispatchCase{{"plain-word"}, 1, NO_DISPLAY},
        // An unknown option says so before any role, also beside a known one.
        DispatchCase{{"--no-such-option"}, 2, unknown_option("--no-such-option")},
        DispatchCase{{"-x"}, 2, unknown_option("-x")},
        DispatchCase{{"--status", "--jsn"}, 2, unknown_option("--jsn")},
        DispatchCase{{"--install-service", "--client=acme"}, 2, unknown_option("--client=acme")},
        DispatchCase{{"--tray", "-"}, 2, unknown_option("-")},
        // An option's operands are no options: the identifier is refused as such, and a
        // folder operand after the administration option is its own.
        DispatchCase{{"--client", "-acme", "--bogus"}, 2, unknown_option("--bogus")},
        DispatchCase{{"--list-folders", "-acme"}, 1, "Invalid client identifier"}));

// An unusable client in the environment is refused by the roles that serve a client, with
// the text that says so, and keeps the others working.
TEST(Dispatch, AnUnusableClientInTheEnvironmentIsRefusedOnlyWhereAClientIsServed) {
    IsolatedMachine machine;
    // Beta is refused for its form. The roles that need a client fail on it, with the installer
    // commands adding their own prefix; listing and version do not ask for it. In the last case
    // --client acme takes the place of the environment's value, so the command succeeds.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"--console"}, 1, "Invalid client identifier\n"},
        {{"--service"}, 1, "Invalid client identifier\n"},
        {{"--install-service"}, 1, "Service install failed: Invalid client identifier\n"},
        {{"--stop-service"}, 1, "Service stop failed: Invalid client identifier\n"},
        {{"--list-clients"}, 0, ""},
        {{"--version"}, 0, ""},
        {{"--client", "acme", "--stop-service"}, 0, ""},
    };
    for (const auto& c : cases) {
        const auto result = run_program(TARVEL_SERVER_EXE, c.args, {"TARVEL_CLIENT_ID=Beta"});
        EXPECT_EQ(result.exit_code, c.exit_code) << c.args.front();
        EXPECT_EQ(result.err, c.err) << c.args.front();
    }
    // The refused name must not have been turned into a folder on the way.
    EXPECT_FALSE(fs::exists(machine.data_root() / "clients" / "Beta"));
}

TEST(Dispatch, HelpPrintsTheUsageInsteadOfOpeningTheWindow) {
    IsolatedMachine machine;
    // Help is asked for after a valid --client, so it has to win over the role that the rest of
    // the command line would select.
    for (const std::string option : {"--help", "-h"}) {
        const auto result = run_program(TARVEL_SERVER_EXE, {"--client", "acme", option});
        EXPECT_EQ(result.exit_code, 0) << option;
        EXPECT_EQ(result.err, "") << option;
        EXPECT_TRUE(result.out.starts_with("Usage: brovik-tarvel-server")) << option;
        // A sample from different groups of options, enough to notice a group missing from the
        // usage without fixing its whole text.
        for (const char* listed : {"--tray", "--install-service", "--self-test-ui", "--status"}) {
            EXPECT_NE(result.out.find(listed), std::string::npos) << listed;
        }
    }
}

// Both executables print their name and the version, and refuse a mistyped option the
// same way, without a display as with one.
TEST(Dispatch, VersionAndUnknownOptionsOnBothExecutables) {
    IsolatedMachine machine;
    for (const char* program : {TARVEL_SERVER_EXE, TARVEL_MANAGER_EXE}) {
        // The expected texts take the name from the file itself, so the same checks hold for both
        // executables.
        const std::string name = fs::path(program).filename().string();
        const auto version = run_program(program, {"--version"});
        EXPECT_EQ(version.exit_code, 0) << program;
        EXPECT_EQ(version.out, name + " 1.2.2\n");
        EXPECT_EQ(version.err, "");

        // With the offscreen platform a window could open and --tray is a valid role, so status 2
        // shows that the unknown option is found before any role starts.
        const auto unknown =
            run_program(program, {"--tray", "--verison"}, {"QT_QPA_PLATFORM=offscreen"});
        EXPECT_EQ(unknown.exit_code, 2) << program;
        EXPECT_EQ(unknown.out, "");
        EXPECT_EQ(unknown.err,
                  "Unknown option: --verison\nRun " + name + " --help for the options.\n");
    }
    EXPECT_FALSE(fs::exists(machine.data_root())) << "nothing was set up for either";
}

// Without a display both executables sign in and out on the terminal, for the client
// that --client names.
TEST(Dispatch, SignInRolesStayOnTheTerminalWithoutADisplay) {
    IsolatedMachine machine;
    for (const char* program : {TARVEL_SERVER_EXE, TARVEL_MANAGER_EXE}) {
        // Clears every display setting the roles look at, which forces the terminal. The address
        // prompt goes to the normal output and the cancellation to the error stream, with status
        // 1.
        const auto result =
            run_program(program, {"--client", "acme", "--auth-mode", "--config", "config.ini"},
                        {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="});
        EXPECT_EQ(result.exit_code, 1) << program;
        EXPECT_EQ(result.out, "E-mail address: \n") << program;
        EXPECT_EQ(result.err, "Sign-in cancelled.\n") << program;
        // The settings are set up under the client named by --client before the sign-in, so they
        // exist even though it was cancelled.
        EXPECT_TRUE(fs::exists(machine.data_root() / "clients" / "acme" / "user.ini")) << program;
    }
}

// The server's executable never links the window toolkit: it hands the window roles to
// the manager's executable beside it.
TEST(Dispatch, ServerExecutableLinksNoWindowToolkit) {
    // ldd also lists libraries that are pulled in by other libraries, so an indirect dependency on
    // the toolkit would be found too.
    const auto result = run_program("/usr/bin/ldd", {TARVEL_SERVER_EXE});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out.find("libQt6"), std::string::npos) << result.out;
    // The server looks for the manager next to itself, so the build has to place both in one
    // folder.
    EXPECT_EQ(fs::path(TARVEL_MANAGER_EXE).parent_path(),
              fs::path(TARVEL_SERVER_EXE).parent_path());
}

TEST(Dispatch, ClientIdentifierIsValidatedBeforeTheEnvironmentOne) {
    IsolatedMachine machine;
    const auto result =
        run_program(TARVEL_SERVER_EXE, {"--client", "client-0123456789abcdef", "--start-service"},
                    {"TARVEL_CLIENT_ID=Not Valid"});
    // The error is about the missing service and not about an identifier, so the valid --client
    // was used and the unusable value in the environment did no harm.
    EXPECT_EQ(result.err, std::string(START_OF_NOTHING) + "\n");
}

// An installer command logs into the current client's logs folder, the failure too.
TEST(Dispatch, InstallerCommandLogsIntoTheCurrentClientsFolder) {
    IsolatedMachine machine;
    const auto result = run_program(TARVEL_SERVER_EXE, {"--client", "acme", "--start-service"});
    ASSERT_EQ(result.exit_code, 1);
    const fs::path logs = machine.data_root() / "clients" / "acme" / "logs";
    std::string written;
    // Joins all files of the folder, so the test does not depend on how the log file is named.
    for (const auto& entry : fs::directory_iterator(logs)) {
        written += read_file(entry.path());
    }
    // The same sentence that goes to the error stream must stand in the log at error level.
    EXPECT_NE(written.find(std::string(" - ERROR - ") + START_OF_NOTHING), std::string::npos);
    EXPECT_TRUE(fs::exists(machine.data_root() / "clients" / "acme" / "user.ini"));
}

TEST(Dispatch, TheTrayTaskCommandsCreateAndDeleteTheAutostartEntry) {
    IsolatedMachine machine;
    const fs::path entry = machine.autostart_dir() / "brovik-tarvel-server-manager.desktop";
    const auto installed = run_program(TARVEL_SERVER_EXE, {"--install-tray-task"});
    EXPECT_EQ(installed.exit_code, 0) << installed.err;
    // The program path is quoted so that blanks in it do not split the command, and the line end
    // in the searched text makes sure nothing follows --tray.
    EXPECT_NE(read_file(entry).find(std::string("Exec=\"") + TARVEL_SERVER_EXE + "\" --tray\n"),
              std::string::npos);
    EXPECT_NE(read_file(entry).find("Comment=Shows Brovik Tarvel Server status in the "
                                    "notification area for administrators.\n"),
              std::string::npos);
    EXPECT_NE(read_file(entry).find("X-GNOME-Autostart-Delay=15\n"), std::string::npos);

    const auto removed = run_program(TARVEL_SERVER_EXE, {"--remove-tray-task"});
    EXPECT_EQ(removed.exit_code, 0) << removed.err;
    EXPECT_FALSE(fs::exists(entry));
    std::string logged;
    // Read after both commands, since the installation and the removal are expected in the same
    // place. Without --client that is the logs folder directly below the data root, not one below
    // clients.
    for (const auto& file : fs::directory_iterator(machine.data_root() / "logs")) {
        logged += read_file(file.path());
    }
    EXPECT_NE(logged.find("Logon task 'Brovik Tarvel Server Manager' installed"),
              std::string::npos);
    EXPECT_NE(logged.find("Logon task 'Brovik Tarvel Server Manager' removed"), std::string::npos);
}

TEST(Dispatch, ATrayTaskThatCannotBeWrittenIsAFailedInstallerCommand) {
    IsolatedMachine machine;
    // With a plain file as the system configuration folder, the autostart folder below it cannot
    // be created.
    write_file(machine.root() / "not-a-folder", "");
    const auto result =
        run_program(TARVEL_SERVER_EXE, {"--install-tray-task"},
                    {"XDG_CONFIG_DIRS=" + (machine.root() / "not-a-folder").string()});
    EXPECT_EQ(result.exit_code, 1);
    // Just the prefix is compared, as the reason after it comes from the failed file operation.
    EXPECT_TRUE(result.err.starts_with("Service install-tray-task failed: ")) << result.err;
}

// The logon task starts for everyone who signs in; the Server Manager is only for
// administrators, and nobody else sees a window or a prompt.
TEST(Dispatch, ATrayStartOfAUserWhoIsNoAdministratorEndsAtOnce) {
    const passwd* nobody = ::getpwnam("nobody");
    // Changing to another user takes root rights, and the account has to exist; otherwise the test
    // is skipped instead of failing.
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "starting as another user needs root and the account nobody";
    }
    IsolatedMachine machine;
    // The build folder may be closed to other accounts, so the program is copied to a place that
    // nobody can reach. An empty result means there is no such place.
    const auto program = copy_for_every_account(TARVEL_SERVER_EXE, machine.root());
    if (!program) {
        GTEST_SKIP() << "the temporary folder lies below a folder that nobody cannot enter";
    }
    // The identifiers are copied out because getpwnam returns a shared record that a later lookup
    // may overwrite.
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    ChildProcess child([&] {
        // The order matters: groups and group identifier have to change while the process is still
        // root, since after setuid it may no longer do so. The switch takes place in the child, so
        // the test process keeps its rights.
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
            return 10;
        }
        const auto result = run_program(*program, {"--tray"});
        // Each outcome has its own status: 10 if changing the user failed, 11 if the program
        // failed or printed anything, 0 if it ended silently as required.
        return result.exit_code == 0 && result.out.empty() && result.err.empty() ? 0 : 11;
    });
    EXPECT_EQ(child.wait(), 0);
}

// Two stand-in services in the service manager of the isolated machine: the monitor
// and the default client's, each stopped by the installer commands of this process.
class StopAllServicesTest : public ::testing::Test {
  protected:
    IsolatedMachine machine;
    // The commands run inside this process and change its shared logger, so level and handlers are
    // noted before a test begins and restored in TearDown.
    log::Level level_before = log::logger().level();
    std::vector<std::shared_ptr<log::Handler>> handlers_before = log::logger().handlers();

    void TearDown() override {
        // Kills instead of stopping, because some of these services were started with
        // --ignore-stop and would not react to a stop request.
        for (const auto& name : platform::list_services()) {
            kill_service_process(name);
        }
        // The commands set up a daily log in this test's folder.
        for (const auto& handler : log::logger().handlers()) {
            // Handlers that were there before the test stay; the ones added since are detached
            // first and then closed, so the logger cannot write to a closed one.
            if (std::find(handlers_before.begin(), handlers_before.end(), handler) ==
                handlers_before.end()) {
                log::logger().remove_handler(handler);
                handler->close();
            }
        }
        log::logger().set_level(level_before);
    }

    static void start(const std::string& name, const std::string& arguments) {
        platform::ServiceConfig config;
        config.command_line = "\"" + std::string(TARVEL_TEST_SERVICE_EXE) + "\" " + arguments;
        platform::create_service(name, config);
        platform::start_service(name, TARVEL_TEST_SERVICE_EXE);
        ASSERT_TRUE(wait_until([&] { return state(name) == "running"; }));
    }

    static std::string state(const std::string& name) {
        return std::string(
            core::state_name(core::service_state_of(platform::query_service_status(name).state)));
    }

    // The supervisor then sees its service end and lets go at once.
    static void kill_service_process(const std::string& name) {
        const auto status = platform::query_service_status(name);
        // A service without a process has nothing to kill; the wait below then finds it stopped
        // already.
        if (status.process_id) {
            send_signal(*status.process_id, Signal::Kill);
        }
        wait_until([&] { return state(name) == "stopped"; });
    }

    // The names must match those the commands derive themselves: the default client's service has
    // no suffix, the others carry the client identifier or monitor.
    static constexpr const char* MONITOR = "BrovikTarvel-monitor";
    static constexpr const char* ACME = "BrovikTarvel-acme";
    static constexpr const char* DEFAULT = "BrovikTarvel";
};

// The monitor is stopped before any client service. As it ignores the request, the command gives
// up after the one second allowed and leaves the default client's service alone. Once the
// monitor's process is gone, the same command runs through and stops the client as well.
TEST_F(StopAllServicesTest, MonitorThatDoesNotStopInTimeKeepsEveryClientServiceRunning) {
    start(MONITOR, "--ignore-stop");
    start(DEFAULT, "");
    test::LogCapture logs;
    const std::string line = "Service stop-all failed: Client service is still stopping: monitor";

    // Capturing has to start before the command, which writes to this process's own error stream;
    // fetching the text ends it again.
    testing::internal::CaptureStderr();
    EXPECT_EQ(server::_service_command("stop-all", core::ClientId("default"), 1s), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + "\n");
    EXPECT_TRUE(logs.has(log::Level::Error, line));
    // The stop request stays pending after the command has given up, so the state is stopping and
    // not running.
    EXPECT_EQ(state(MONITOR), "stopping");
    EXPECT_EQ(state(DEFAULT), "running");

    kill_service_process(MONITOR);
    EXPECT_EQ(server::_service_command("stop-all", core::ClientId("default"), 5s), 0);
    EXPECT_EQ(state(DEFAULT), "stopped");
}

TEST_F(StopAllServicesTest, ClientServicesFollowTheMonitorInRegistryOrder) {
    // Written by hand so that acme comes before the default client. The monitor stops, acme does
    // not, and the default client, next in the list, must still be running.
    write_file(machine.data_root() / "accounts.json",
               R"({"version": 1, "accounts": [{"id": "acme", "name": "Acme"},)"
               R"( {"id": "default", "name": "Existing account"}]})");
    start(MONITOR, "");
    start(ACME, "--ignore-stop");
    start(DEFAULT, "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(server::_service_command("stop-all", core::ClientId("default"), 1s), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Service stop-all failed: Client service is still stopping: acme\n");
    EXPECT_EQ(state(MONITOR), "stopped");
    EXPECT_EQ(state(DEFAULT), "running");
    kill_service_process(ACME);
}

TEST_F(StopAllServicesTest, UnreadableRegistryStopsNothing) {
    // Valid JSON but not the object a registry consists of, so it is refused when it is read.
    write_file(machine.data_root() / "accounts.json", "[]");
    start(MONITOR, "");

    testing::internal::CaptureStderr();
    EXPECT_EQ(server::_service_command("stop-all", core::ClientId("default")), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Service stop-all failed: Unsupported or invalid client registry\n");
    // Still running, so the registry is read before the first stop request goes out: a command
    // that cannot know all its services does not begin with some of them.
    EXPECT_EQ(state(MONITOR), "running");
}

}  // namespace
}  // namespace tarvel::test
