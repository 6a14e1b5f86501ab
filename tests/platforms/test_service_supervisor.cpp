// The service manager and its supervisor with real processes: the supervisor is the
// built executable's "--service-supervisor" role, the service a stand-in program.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platforms/base/service_manager.hpp"
#include "platforms/base/service_supervisor.hpp"
#include "platforms/linux/scm/service_database.hpp"
#include "platforms/linux/service_database_dir.hpp"
#include "support/child_process.hpp"
#include "support/privilege_drop.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::wait_until;

constexpr std::string_view NAME = "BrovikTarvel-acme";
// A restart delay that does not run out while a test looks on, so the waiting state can be
// observed.
constexpr std::chrono::milliseconds AN_HOUR = 1h;

// One field of /proc/<pid>/stat (1-based, after the command name).
std::optional<std::string> stat_field(int pid, int field) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text;
    if (!std::getline(in, text)) {
        return std::nullopt;
    }
    // The command name stands in parentheses and may itself hold blanks or ")", so counting starts
    // two characters after the last ")". What follows is field 3: in "17 (a b) S 5" field 4 is
    // read in two steps, first "S", then "5".
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string value;
    for (int i = 3; i <= field && rest >> value; ++i) {
    }
    return value;
}

// Zombies count as ended: in a container nobody may reap an orphan.
bool alive(int pid) {
    // A process that is gone has no stat file and gives no state, which counts as ended too.
    const auto state = stat_field(pid, 3);
    return state && *state != "Z";
}

// Returns the whole line with its key, or an empty text when the process or the key is missing.
std::string status_line(int pid, std::string_view key) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key)) {
            return line;
        }
    }
    return {};
}

// Entries end in a nul byte because a value may hold line breaks. The kernel shows the environment
// the program was started with, so this tells what the supervisor handed over.
std::vector<std::string> environment_of(int pid) {
    std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(in, entry, '\0');) {
        entries.push_back(entry);
    }
    return entries;
}

// Sorted, so that a comparison with a fixed list does not depend on the order in the environment.
std::vector<std::string> names_of(const std::vector<std::string>& entries) {
    std::vector<std::string> names;
    for (const auto& entry : entries) {
        names.push_back(entry.substr(0, entry.find('=')));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// What the process's descriptors lead to.
std::vector<fs::path> descriptor_targets(int pid) {
    std::vector<fs::path> targets;
    for (const auto& entry : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) {
        // A descriptor may be closed between listing and reading it. With the error code it then
        // gives an empty path instead of an exception.
        std::error_code ec;
        targets.push_back(fs::read_symlink(entry.path(), ec));
    }
    return targets;
}

std::size_t descriptor_count(int pid) {
    return descriptor_targets(pid).size();
}

// A prefix that ends in "=" asks for the variable whatever its value, and does not match a longer
// name.
bool has_entry(const std::vector<std::string>& entries, std::string_view prefix) {
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& e) { return e.starts_with(prefix); });
}

// The code the operation failed with; none when it succeeded.
std::optional<WinError> error_code(const std::function<void()>& operation) {
    // Only ServiceError is turned into a code; any other exception passes through and fails the
    // test.
    try {
        operation();
    } catch (const ServiceError& e) {
        return e.code();
    }
    return std::nullopt;
}

// Each test works on a service database of its own and mostly on one service, NAME. The test
// service is told to write to the log, one line with its process id per start, so starts() tells
// how often it was started and as which process, independently of what the supervisor records.
class ServiceSupervisorTest : public ::testing::Test {
  protected:
    // A destructor's body runs before the members are destroyed, so the isolated machine and its
    // database still exist while the services are stopped.
    ~ServiceSupervisorTest() override { stop_everything(); }

    // Both paths are quoted, so a temporary folder with blanks in its name does not split the
    // command line. The flags go in unquoted, as several arguments.
    ServiceConfig config(const std::string& flags = "") const {
        ServiceConfig config;
        config.command_line =
            fmt::format("\"{}\" --log \"{}\" {}", TARVEL_TEST_SERVICE_EXE, log.string(), flags);
        config.display_name = "Test service";
        return config;
    }

    void install(const ServiceConfig& service_config) const {
        create_service(NAME, service_config);
    }
    // The second argument is the program that is to act as the supervisor; the service's own
    // program comes from its configuration.
    void start() const { start_service(NAME, TARVEL_SERVER_EXE); }
    ServiceState state() const { return query_service_status(NAME).state; }
    bool reaches(ServiceState target) const {
        return wait_until([&] { return state() == target; });
    }
    // Gives -1 when the service has no process, which equals no real process id.
    int service_pid() const { return query_service_status(NAME).process_id.value_or(-1); }
    std::optional<int> supervisor() const { return ServiceFolder(NAME).supervisor_pid(); }
    // The recorded flag counts only while a supervisor lives, since one that was killed leaves its
    // last record behind.
    bool waiting_for_restart() const {
        return supervisor() && ServiceFolder(NAME).read_state().restart_pending;
    }
    // Read anew on each call, so it can be polled. Before the first start there is no file and the
    // list is empty.
    std::vector<std::string> starts() const {
        std::ifstream in(log);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }
    // Waits for exactly this count; a service started more often does not satisfy it.
    bool started_times(std::size_t count) const {
        return wait_until([&] { return starts().size() == count; });
    }

    // No supervisor outlives its test.
    static void stop_everything() {
        // Goes through the whole database, since some tests create services under other names.
        for (const auto& name : list_services()) {
            const ServiceFolder folder(name);
            // error_code serves to swallow the refusal here: a service that is already stopped
            // answers with ServiceNotActive.
            error_code([&] { stop_service(name); });
            if (!wait_until([&] { return !folder.supervisor_pid(); }, 5s)) {
                // The id is read again because the supervisor may have ended since the last look.
                // It must be positive, as kill takes zero and negative numbers for process groups.
                if (const auto pid = folder.supervisor_pid(); pid && *pid > 0) {
                    test::send_signal(*pid, test::Signal::Kill);
                }
            }
        }
    }

    // Must stay above log, whose initial value is built from machine.root(); members are
    // initialised in the order of their declaration.
    test::IsolatedMachine machine;
    fs::path log = machine.root() / "starts.log";
};

TEST_F(ServiceSupervisorTest, KeepsTheConfigurationAndRefusesADuplicate) {
    ServiceConfig first = config();
    first.display_name = "Brovik Tarvel Server \u2014 Acme";
    first.start_type = ServiceStartType::AutoStart;
    first.delayed_auto_start = true;
    first.account = ".\\svc";
    // The three parts are the period after which the failure count starts again, the delay before
    // each restart, and whether a non-zero exit code counts as a failure.
    first.failure_actions = {86400s, {60000ms, 300000ms}, true};
    install(first);
    EXPECT_EQ(query_service_config(NAME), first);
    EXPECT_EQ(state(), ServiceState::Stopped);
    EXPECT_EQ(error_code([&] { install(config()); }), WinError::ServiceExists);
    // Readable by everyone, so the file keeps ASCII escapes and no password field.
    const std::string text = test::read_file(service_database_dir() / NAME / "config.json");
    EXPECT_NE(text.find("\\u2014"), std::string::npos);
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(fs::status(service_database_dir() / NAME / "config.json").permissions() &
                  fs::perms::others_read,
              fs::perms::others_read);

    ServiceConfig changed = first;
    changed.command_line = "\"/opt/other\" --service";
    changed.start_type = ServiceStartType::Disabled;
    change_service_config(NAME, changed);
    EXPECT_EQ(query_service_config(NAME), changed);

    create_service("BrovikTarvel", config());
    // The expected order is that of the names: "BrovikTarvel" was created last and comes first.
    EXPECT_EQ(list_services(), (std::vector<std::string>{"BrovikTarvel", std::string(NAME)}));
}

TEST_F(ServiceSupervisorTest, UnknownServicesAndUnsafeNamesAreRefused) {
    const std::vector<std::pair<std::string, std::function<void()>>> missing{
        {"query config", [] { query_service_config(NAME); }},
        {"query status", [] { query_service_status(NAME); }},
        {"change", [&] { change_service_config(NAME, config()); }},
        {"start", [] { start_service(NAME, TARVEL_SERVER_EXE); }},
        {"stop", [] { stop_service(NAME); }},
        {"delete", [] { delete_service(NAME); }},
    };
    for (const auto& [what, operation] : missing) {
        EXPECT_EQ(error_code(operation), WinError::ServiceDoesNotExist) << what;
    }
    // A service's name becomes the name of its folder in the database, so a slash or ".." in it
    // could lead to a place outside. The 257 characters show that the length is limited as well.
    const std::vector<std::string> unsafe{"",    "..",      "../escape",
                                          "a/b", ".hidden", std::string(257, 'a')};
    for (const auto& name : unsafe) {
        EXPECT_EQ(error_code([&] { create_service(name, config()); }), WinError::InvalidName)
            << name;
    }
    EXPECT_FALSE(fs::exists(machine.root() / "escape"));
}

TEST_F(ServiceSupervisorTest, StartsADetachedSupervisorAndStopsTheService) {
    install(config());
    start();
    ASSERT_TRUE(reaches(ServiceState::Running));
    const int pid = service_pid();
    // One line only, and it holds the process id that the status query gives.
    EXPECT_EQ(starts(), std::vector<std::string>{std::to_string(pid)});

    const auto supervisor_pid = supervisor();
    ASSERT_TRUE(supervisor_pid.has_value());
    // Field 4 of stat is the parent, field 5 the process group and field 6 the session. The
    // service is a direct child of the supervisor, whereas the supervisor is no child of the test,
    // so it does not depend on the process that started it.
    EXPECT_EQ(stat_field(pid, 4), std::to_string(*supervisor_pid));
    EXPECT_EQ(stat_field(pid, 5), std::to_string(pid)) << "a process group of its own";
    EXPECT_NE(stat_field(*supervisor_pid, 4), std::to_string(::getpid()));
    EXPECT_NE(stat_field(*supervisor_pid, 6), stat_field(::getpid(), 6)) << "a session of its own";
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", *supervisor_pid)), "/dev/null");
    const auto environment = environment_of(pid);
    // Descriptor 3 is the first after the standard streams. The descriptor variable checked next
    // belongs to the supervisor and must not be passed on.
    EXPECT_TRUE(has_entry(environment, "TARVEL_SERVICE_STATUS_FD=3"));
    EXPECT_FALSE(has_entry(environment, "TARVEL_SUPERVISOR_REPORT_FD="));

    EXPECT_EQ(error_code([&] { start(); }), WinError::ServiceAlreadyRunning);
    stop_service(NAME);
    ASSERT_TRUE(reaches(ServiceState::Stopped));
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }));
    EXPECT_EQ(error_code([] { stop_service(NAME); }), WinError::ServiceNotActive);
    // A stop that was asked for is no failure: nothing restarts.
    EXPECT_FALSE(supervisor().has_value());
    EXPECT_EQ(starts().size(), 1u);
}

// A program that knows no status descriptor stays "starting", and the stop signal ends
// it without a STOPPED line, which would count as a crash without the stop request.
TEST_F(ServiceSupervisorTest, AStopIsNeverAFailure) {
    ServiceConfig plain = config();
    plain.command_line = "/bin/sleep 600";
    // With no delay and the flag set, an end taken for a failure would lead to a restart at once.
    // The supervisor going away therefore shows that the stop was not counted.
    plain.failure_actions = {86400s, {0ms}, true};
    install(plain);
    start();
    // start_service has returned although the program never reported that it runs; the state stays
    // at StartPending until such a report.
    EXPECT_EQ(state(), ServiceState::StartPending);
    const int pid = service_pid();
    stop_service(NAME);
    EXPECT_TRUE(wait_until([&] { return !supervisor(); }));
    EXPECT_FALSE(alive(pid));
}

TEST_F(ServiceSupervisorTest, StartFailuresComeBackWithTheirReason) {
    ServiceConfig disabled = config();
    disabled.start_type = ServiceStartType::Disabled;
    install(disabled);
    EXPECT_EQ(error_code([&] { start(); }), WinError::ServiceDisabled);

    ServiceConfig missing = config();
    missing.command_line = "\"/nonexistent/brovik-service\" --service";
    // The same record is changed for each case, so the service need not be deleted and created
    // again.
    change_service_config(NAME, missing);
    // The reason comes out of the start call itself, although it is the launch of the program that
    // fails.
    EXPECT_EQ(error_code([&] { start(); }), WinError::FileNotFound);

    ServiceConfig unknown_account = config();
    unknown_account.account = "no-such-account-tarvel";
    change_service_config(NAME, unknown_account);
    EXPECT_EQ(error_code([&] { start(); }), WinError::ServiceLogonFailed);

    EXPECT_EQ(state(), ServiceState::Stopped);
    EXPECT_FALSE(supervisor().has_value());
    // The log is written by the service, so its being empty shows that none of the three attempts
    // got as far as running it.
    EXPECT_TRUE(starts().empty());
}

TEST_F(ServiceSupervisorTest, AQuotedProgramPathMayHoldBlanks) {
    const fs::path program = machine.root() / "service program";
    // The link gives the test service a name with a blank. If the command line were split without
    // regard to the quotes, the program would be sought as "service".
    fs::create_symlink(TARVEL_TEST_SERVICE_EXE, program);
    ServiceConfig quoted = config();
    quoted.command_line = fmt::format("\"{}\" --log \"{}\"", program.string(), log.string());
    install(quoted);
    start();
    EXPECT_TRUE(reaches(ServiceState::Running));
    EXPECT_TRUE(started_times(1));
}

TEST_F(ServiceSupervisorTest, AKilledServiceIsRestartedAfterItsDelay) {
    ServiceConfig restarting = config();
    // The flag for exit codes is off, yet the restart is expected: a killed service has sent no
    // STOPPED report, and that alone counts as a crash.
    restarting.failure_actions = {86400s, {100ms}, false};
    install(restarting);
    start();
    ASSERT_TRUE(reaches(ServiceState::Running));
    const int first = service_pid();
    test::send_signal(first, test::Signal::Kill);

    ASSERT_TRUE(started_times(2));
    // The new process may have written its start line before it has reported that it runs. State
    // and process id are therefore awaited together.
    EXPECT_TRUE(
        wait_until([&] { return state() == ServiceState::Running && service_pid() != first; }));
    EXPECT_EQ(starts().back(), std::to_string(service_pid()));
}

// One row of the failure table: the flags let the test service fail its first starts, actions says
// how the supervisor should react, starts is the exact number of starts this leads to, and outcome
// is the condition in which everything comes to rest.
struct FailureCase {
    std::string name;
    std::string flags;
    ServiceFailureActions actions;
    std::size_t starts;
    enum Outcome { RUNNING, WAITING, ENDED } outcome;
};

class FailureActionTest : public ServiceSupervisorTest,
                          public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureActionTest, CountsFailuresAndTakesTheirAction) {
    const auto& c = GetParam();
    ServiceConfig failing = config(c.flags);
    failing.failure_actions = c.actions;
    install(failing);
    start();
    // Waits until the expected number is reached. The count is compared once more at the end, when
    // the outcome has settled, so that a surplus start is noticed.
    ASSERT_TRUE(started_times(c.starts));
    switch (c.outcome) {
        case FailureCase::RUNNING:
            EXPECT_TRUE(reaches(ServiceState::Running));
            break;
        // WAITING and ENDED both show a stopped service. The difference lies in the supervisor,
        // which lives on while a restart is pending and is gone when none will follow.
        case FailureCase::WAITING:
            EXPECT_TRUE(wait_until([&] { return waiting_for_restart(); }));
            EXPECT_EQ(state(), ServiceState::Stopped);
            break;
        case FailureCase::ENDED:
            EXPECT_TRUE(wait_until([&] { return !supervisor(); }));
            EXPECT_EQ(state(), ServiceState::Stopped);
            break;
    }
    EXPECT_EQ(starts().size(), c.starts);
}

// In the first row starts one and two fail and are repeated at once, and the third failure meets
// the delay of an hour, which makes three starts. With a reset period of zero each failure takes
// the first delay again, so three failures lead to a fourth start, which runs. Without --exit-code
// a failing start counts as a crash, whatever the flag says.
INSTANTIATE_TEST_SUITE_P(
    Failures, FailureActionTest,
    ::testing::Values(
        // The first two failures take their own delays; the third takes the last one.
        FailureCase{"LaterFailuresTakeTheLastAction",
                    "--fail-starts 3",
                    {86400s, {0ms, 0ms, AN_HOUR}, false},
                    3,
                    FailureCase::WAITING},
        FailureCase{"SecondFailureTakesTheSecondAction",
                    "--fail-starts 2",
                    {86400s, {0ms, AN_HOUR}, false},
                    2,
                    FailureCase::WAITING},
        // Past the reset period every failure counts as the first again.
        FailureCase{"ResetPeriodRestartsTheCount",
                    "--fail-starts 3",
                    {0s, {0ms, AN_HOUR}, false},
                    4,
                    FailureCase::RUNNING},
        FailureCase{"NonZeroExitCodeIsAFailureWithTheFlag",
                    "--fail-starts 1 --exit-code 3",
                    {86400s, {0ms}, true},
                    2,
                    FailureCase::RUNNING},
        FailureCase{"NonZeroExitCodeIsNoFailureWithoutTheFlag",
                    "--fail-starts 1 --exit-code 3",
                    {86400s, {0ms}, false},
                    1,
                    FailureCase::ENDED},
        FailureCase{"ACleanStopByItselfIsNoFailure",
                    "--fail-starts 1 --exit-code 0",
                    {86400s, {0ms}, true},
                    1,
                    FailureCase::ENDED},
        FailureCase{"NoActionsLeaveACrashedServiceStopped",
                    "--fail-starts 1",
                    {86400s, {}, false},
                    1,
                    FailureCase::ENDED}),
    [](const auto& info) { return info.param.name; });

TEST_F(ServiceSupervisorTest, AStartRequestEndsTheWaitForTheRestart) {
    ServiceConfig failing = config("--fail-starts 1");
    failing.failure_actions = {86400s, {AN_HOUR}, false};
    install(failing);
    start();
    ASSERT_TRUE(wait_until([&] { return waiting_for_restart(); }));
    // The supervisor is alive but no service runs, so this start is accepted and not refused as
    // already running. The single failing start is used up, so the second one stays up.
    start();
    EXPECT_TRUE(reaches(ServiceState::Running));
    EXPECT_EQ(starts().size(), 2u);
}

TEST_F(ServiceSupervisorTest, AStopRequestCancelsThePendingRestart) {
    ServiceConfig failing = config("--fail-starts 1");
    failing.failure_actions = {86400s, {AN_HOUR}, false};
    install(failing);
    start();
    ASSERT_TRUE(wait_until([&] { return waiting_for_restart(); }));
    // With no process to stop the call answers ServiceNotActive, but it still cancels the restart:
    // the supervisor goes long before the hour is over.
    EXPECT_EQ(error_code([] { stop_service(NAME); }), WinError::ServiceNotActive);
    EXPECT_TRUE(wait_until([&] { return !supervisor(); }));
    // A new start begins afresh, with a supervisor of its own.
    start();
    EXPECT_TRUE(reaches(ServiceState::Running));
    // The failed start and the new one; the cancelled restart added none.
    EXPECT_EQ(starts().size(), 2u);
}

// The supervisor runs in a child of the test, so the grace before the kill can be short.
TEST_F(ServiceSupervisorTest, AServiceThatIgnoresTheStopIsKilled) {
    install(config("--ignore-stop --wait-hint 100"));
    // SupervisorTimings sets the grace to 200 ms, which start_service offers no way to do here.
    // The supervisor's exit code also becomes visible, as it is a child of the test.
    test::ChildProcess supervisor_process(
        [] { return run_service_supervisor(NAME, SupervisorTimings{200ms}); });
    ASSERT_TRUE(reaches(ServiceState::Running));
    const int pid = service_pid();
    stop_service(NAME);
    EXPECT_EQ(supervisor_process.wait(), 0);
    EXPECT_EQ(state(), ServiceState::Stopped);
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }));
    // The kill followed a stop request, so it was not treated as a crash and nothing was
    // restarted.
    EXPECT_EQ(starts().size(), 1u);
}

// A service that would take its time to stop, as an engine in the middle of a batch
// does, is still gone within a second.
TEST_F(ServiceSupervisorTest, ADeadSupervisorLeavesAStoppedService) {
    install(config("--ignore-stop"));
    start();
    ASSERT_TRUE(reaches(ServiceState::Running));
    const int pid = service_pid();
    // SIGKILL leaves the supervisor no chance to stop its service or to update its record, so the
    // service's end cannot depend on code that runs in the supervisor.
    test::send_signal(supervisor().value(), test::Signal::Kill);

    // Killed with it, so that a new start can never meet an engine left running.
    EXPECT_TRUE(wait_until([&] { return !alive(pid); }, 1s));
    EXPECT_TRUE(reaches(ServiceState::Stopped));
    // Nobody has rewritten the record on disk, which still says Running. The status query reports
    // Stopped all the same, so callers have to ask it and not read the record directly.
    EXPECT_EQ(ServiceFolder(NAME).read_state().state, ServiceState::Running) << "stale but ignored";
    EXPECT_FALSE(query_service_status(NAME).process_id.has_value());
}

// Whatever shell starts it, the service sees the service manager's environment and file
// mode mask: a fixed PATH, the system's language and zone, its account, its database
// and the variables of its record; nothing of its starter's.
TEST_F(ServiceSupervisorTest, TheServiceGetsItsRecordsEnvironmentAndNothingOfItsStarters) {
    ServiceConfig recorded = config();
    recorded.environment = {{"PROGRAMDATA", "/srv/elsewhere"},
                            {"SSL_CERT_FILE", "/etc/brovik/ca.pem"}};
    install(recorded);
    {
        const test::ScopedEnv zone("TZ", "Pacific/Kiritimati");
        const test::ScopedEnv development("TARVEL_DEV_MODE", "1");
        const test::ScopedEnv path("PATH", "/tmp/elsewhere:/usr/bin");
        // The mask belongs to the whole test process, so it is put back right after the start.
        // Zero would let the service create files that everyone can write, if it were inherited.
        const mode_t before = ::umask(0);
        start();
        ::umask(before);
    }
    ASSERT_TRUE(reaches(ServiceState::Running));
    const int pid = service_pid();
    const auto environment = environment_of(pid);
    // The full list is compared, so a variable that slips through from the starter fails the test
    // whatever its name.
    EXPECT_EQ(
        names_of(environment),
        (std::vector<std::string>{"HOME", "LANG", "LOGNAME", "PATH", "PROGRAMDATA", "SSL_CERT_FILE",
                                  "TARVEL_SCM_DIR", "TARVEL_SERVICE_STATUS_FD", "USER"}));
    EXPECT_TRUE(has_entry(environment, "PROGRAMDATA=/srv/elsewhere"));
    EXPECT_TRUE(has_entry(environment, "SSL_CERT_FILE=/etc/brovik/ca.pem"));
    EXPECT_TRUE(has_entry(environment,
                          "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"));
    EXPECT_TRUE(has_entry(environment, "TARVEL_SCM_DIR=" + service_database_dir().string()));
    // Mask 0027 takes write access from the group and all access from others, although the
    // starter's mask was 0.
    EXPECT_EQ(status_line(pid, "Umask:"), "Umask:\t0027");
    // The supervisor's own lines carry the system's time, not its starter's.
    const auto supervisor_environment = environment_of(supervisor().value());
    EXPECT_FALSE(has_entry(supervisor_environment, "TZ="));
    EXPECT_FALSE(has_entry(supervisor_environment, "TARVEL_DEV_MODE="));
}

TEST_F(ServiceSupervisorTest, NoDescriptorOfTheStarterReachesTheSupervisorOrTheService) {
    install(config());
    // Left open across exec, as a careless caller might.
    const fs::path stray_file = machine.root() / "stray";
    test::write_file(stray_file, "");
    // Opened without O_CLOEXEC, so exec alone would not close it.
    const int stray = ::open(stray_file.c_str(), O_RDONLY);
    ASSERT_GE(stray, 0);
    start();
    ::close(stray);
    ASSERT_TRUE(reaches(ServiceState::Running));
    const int pid = service_pid();
    // The standard streams and the status channel.
    EXPECT_EQ(descriptor_count(pid), 4u);
    // The number of descriptors is checked for the service only. For the supervisor it is enough
    // that none leads to the stray file.
    for (const int process : {pid, supervisor().value()}) {
        const auto targets = descriptor_targets(process);
        EXPECT_EQ(std::count(targets.begin(), targets.end(), stray_file), 0) << process;
    }
}

TEST_F(ServiceSupervisorTest, TheFailureCountSurvivesAStopAndAStart) {
    ServiceConfig failing = config("--fail-starts 1");
    // The delay tells the count: a first failure restarts at once, a second one waits for an hour.
    failing.failure_actions = {86400s, {0ms, AN_HOUR}, false};
    install(failing);
    start();
    // The first failure restarts at once.
    ASSERT_TRUE(started_times(2));
    ASSERT_TRUE(reaches(ServiceState::Running));
    stop_service(NAME);
    // The first supervisor has to be gone before the next start. A count that is still known
    // afterwards can then come only from the database and not from the memory of a running
    // supervisor.
    ASSERT_TRUE(wait_until([&] { return !supervisor(); }));

    start();
    ASSERT_TRUE(started_times(3));
    ASSERT_TRUE(reaches(ServiceState::Running));
    // The one failing start is already used up, so the second failure is brought about by a kill.
    test::send_signal(service_pid(), test::Signal::Kill);
    // The second failure within the reset period takes the second delay.
    EXPECT_TRUE(wait_until([&] { return waiting_for_restart(); }));
    EXPECT_EQ(ServiceFolder(NAME).read_state().failures, 2);
    EXPECT_EQ(starts().size(), 3u);
}

TEST_F(ServiceSupervisorTest, CrashRestartAndKillLinesGoToTheServicesDailyLog) {
    const fs::path logs = machine.root() / "logs";
    fs::create_directories(logs);
    // One run gives all three lines: the failing first start brings the crash and the restart, and
    // the ignored stop brings the kill.
    ServiceConfig failing = config("--fail-starts 1 --ignore-stop --wait-hint 100");
    failing.failure_actions = {86400s, {0ms}, false};
    failing.log_folder = logs.string();
    install(failing);
    test::ChildProcess supervisor_process(
        [] { return run_service_supervisor(NAME, SupervisorTimings{200ms}); });
    ASSERT_TRUE(started_times(2));
    ASSERT_TRUE(reaches(ServiceState::Running));
    stop_service(NAME);
    EXPECT_EQ(supervisor_process.wait(), 0);

    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(logs)) {
        files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].filename().string().starts_with("tarvel-"));
    const std::string text = test::read_file(files[0]);
    // The search starts at the level, since the text before it is not compared. The 300
    // milliseconds are the service's wait hint of 100 and the supervisor's grace of 200.
    for (const std::string line :
         {" - ERROR - The Test service service terminated unexpectedly. It has done this 1 "
          "time(s).",
          " - INFO - Restarting the Test service service after its failure.",
          " - ERROR - The Test service service did not stop within 300 milliseconds and was "
          "ended."}) {
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    }
}

// The supervisor may run as root in a folder that the service's account owns: a link
// in place of the day's file leads its lines nowhere.
TEST_F(ServiceSupervisorTest, TheDailyLogIsNeverWrittenThroughALink) {
    const fs::path logs = machine.root() / "logs";
    fs::create_directories(logs);
    const fs::path target = machine.root() / "elsewhere";
    test::write_file(target, "");
    const std::chrono::year_month_day today(
        std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()));
    fs::create_symlink(target, logs / fmt::format("tarvel-{:04d}-{:02d}-{:02d}.log",
                                                  static_cast<int>(today.year()),
                                                  static_cast<unsigned>(today.month()),
                                                  static_cast<unsigned>(today.day())));
    // The failing start gives the supervisor something to log, so the target does not stay empty
    // merely for want of lines.
    ServiceConfig failing = config("--fail-starts 1");
    failing.failure_actions = {86400s, {0ms}, false};
    failing.log_folder = logs.string();
    install(failing);
    start();
    ASSERT_TRUE(started_times(2));
    EXPECT_EQ(test::read_file(target), "");
}

TEST_F(ServiceSupervisorTest, AnUnusableDatabaseIsAnErrorAndNeverAnEmptyOne) {
    const fs::path file = machine.root() / "not-a-folder";
    test::write_file(file, "");
    // First a plain file stands where the database folder should be, then the folder would lie
    // below a plain file. Neither may look like a database without services, which would make
    // "list" succeed and the others answer that the service does not exist.
    for (const fs::path& database : {file, file / "scm"}) {
        // Ends with each pass, so the variable is restored before the fixture's destructor lists
        // the services, which would throw in such a database.
        const test::ScopedEnv unusable("TARVEL_SCM_DIR", database.string());
        const std::vector<std::pair<std::string, std::function<void()>>> operations{
            {"query status", [] { query_service_status(NAME); }},
            {"query config", [] { query_service_config(NAME); }},
            {"list", [] { list_services(); }},
            {"stop", [] { stop_service(NAME); }},
            {"delete", [] { delete_service(NAME); }},
        };
        for (const auto& [what, operation] : operations) {
            EXPECT_EQ(error_code(operation), WinError::DatabaseDoesNotExist)
                << what << " in " << database;
        }
    }
}

TEST_F(ServiceSupervisorTest, ADeletedServiceGoesWhenItStops) {
    install(config());
    start();
    ASSERT_TRUE(reaches(ServiceState::Running));
    // While the service runs, deleting only marks it. The service goes on, and its name stays
    // taken until the stop removes the folder.
    delete_service(NAME);
    EXPECT_EQ(state(), ServiceState::Running);
    EXPECT_EQ(error_code([&] { install(config()); }), WinError::ServiceMarkedForDelete);
    EXPECT_EQ(error_code([] { delete_service(NAME); }), WinError::ServiceMarkedForDelete);

    stop_service(NAME);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(service_database_dir() / NAME); }));
    EXPECT_EQ(error_code([&] { state(); }), WinError::ServiceDoesNotExist);
    // Once the folder is gone the name is free again, and the new service begins without the mark.
    install(config());
    EXPECT_EQ(state(), ServiceState::Stopped);
}

TEST_F(ServiceSupervisorTest, ADeletedServiceWaitingForItsRestartGoesAtOnce) {
    ServiceConfig failing = config("--fail-starts 1");
    failing.failure_actions = {86400s, {AN_HOUR}, false};
    install(failing);
    start();
    ASSERT_TRUE(wait_until([&] { return waiting_for_restart(); }));
    // There is no process to wait for, so the deletion needs no stop call and the supervisor does
    // not sit out the hour.
    delete_service(NAME);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(service_database_dir() / NAME); }));
    EXPECT_EQ(starts().size(), 1u);
}

TEST_F(ServiceSupervisorTest, TheExecutableStartsTheAutomaticServicesAtBoot) {
    ServiceConfig automatic = config();
    automatic.start_type = ServiceStartType::AutoStart;
    install(automatic);
    // Keeps the start type that config() leaves untouched, as the counterpart that must not be
    // started at boot.
    create_service("BrovikTarvel-manual", config());

    const auto result = test::run_program(TARVEL_SERVER_EXE, {"--start-auto-services"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_TRUE(reaches(ServiceState::Running));
    EXPECT_EQ(query_service_status("BrovikTarvel-manual").state, ServiceState::Stopped);

    const auto usage = test::run_program(TARVEL_SERVER_EXE, {"--service-supervisor"});
    EXPECT_EQ(usage.exit_code, 1);
    EXPECT_EQ(usage.err, "--service-supervisor requires a service name\n");
    // Examined before anything else, and a second supervisor gives way to the first.
    const auto second = test::run_program(TARVEL_SERVER_EXE, {
                                                                 "--service-supervisor",
                                                                 std::string(NAME),
                                                             });
    EXPECT_EQ(second.exit_code, 1);
    // The second supervisor has not started the service again.
    EXPECT_EQ(starts().size(), 1u);
}

// As root the service runs under its configured account; a supervisor that is not root
// runs services only as its own user.
TEST_F(ServiceSupervisorTest, TheServiceRunsUnderItsAccount) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "switching accounts needs root and the account nobody";
    }
    // The account nobody may be unable to reach the build folder, so it gets a copy that it can
    // run.
    const auto program = test::copy_for_every_account(TARVEL_TEST_SERVICE_EXE, machine.root());
    if (!program) {
        GTEST_SKIP() << "the temporary folder lies below a folder that nobody cannot enter";
    }
    // Both spellings mean the same local account. The service is deleted at the end of each pass,
    // because the next install would otherwise be refused as a duplicate.
    for (const std::string account : {"nobody", ".\\nobody"}) {
        ServiceConfig as_nobody = config();
        // Leaves out --log, so the service need not write to a file in the test's folder. For that
        // reason the pass waits for the state and not for a start line.
        as_nobody.command_line = fmt::format("\"{}\"", program->string());
        as_nobody.account = account;
        install(as_nobody);
        start();
        ASSERT_TRUE(reaches(ServiceState::Running)) << account;
        const int pid = service_pid();
        // The line holds the real, effective, saved and file system user ids. All four must have
        // changed, since a process that kept root as its saved id could switch back to it.
        EXPECT_EQ(status_line(pid, "Uid:"),
                  fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}", nobody->pw_uid));
        EXPECT_TRUE(has_entry(environment_of(pid), "USER=nobody"));
        stop_service(NAME);
        ASSERT_TRUE(reaches(ServiceState::Stopped));
        delete_service(NAME);
    }
}

TEST_F(ServiceSupervisorTest, ChangesNeedWriteAccessToTheDatabase) {
    install(config());
    // The test service is also a supervisor, so one copy serves both roles.
    const auto program = test::copy_for_every_account(TARVEL_TEST_SERVICE_EXE, machine.root());
    if (!program) {
        GTEST_SKIP() << "the temporary folder lies below a folder that nobody cannot enter";
    }
    // The child may change a database of its own.
    const fs::path own_database = machine.root() / "own-scm";
    fs::create_directories(own_database);
    // The function runs in a child without write access to the database. Expectations that failed
    // there would not reach this process, so each step has a return code of its own: 11 for
    // reading, 12 for a change that was not refused, 13 to 15 for the steps in the child's own
    // database.
    const auto code = test::without_write_access(
        service_database_dir(), machine.root(),
        [&] {
            // Reading has to work without write access; only changes are refused.
            if (query_service_status(NAME).state != ServiceState::Stopped) {
                return 11;
            }
            const std::vector<std::function<void()>> changes{
                [&] { create_service("BrovikTarvel-other", config()); },
                [&] { change_service_config(NAME, config()); },
                [] { start_service(NAME, TARVEL_SERVER_EXE); },
                [] { stop_service(NAME); },
                [] { delete_service(NAME); },
            };
            for (const auto& change : changes) {
                if (error_code(change) != WinError::AccessDenied) {
                    return 12;
                }
            }
            // In a database of its own it may do anything, but run services only as itself.
            ::setenv("TARVEL_SCM_DIR", own_database.c_str(), 1);
            ServiceConfig other_account = config();
            other_account.command_line = fmt::format("\"{}\"", program->string());
            // The account must differ from the child's own. User id 1 is commonly daemon, so "bin"
            // is taken in that case.
            other_account.account = ::geteuid() == 1 ? "bin" : "daemon";
            // NAME can be created again because this is another database. Recording a foreign
            // account is allowed; the refusal comes when the service is started.
            create_service(NAME, other_account);
            if (error_code([&] { start_service(NAME, *program); }) != WinError::AccessDenied) {
                return 13;
            }
            ServiceConfig own_account = other_account;
            own_account.account = ::getpwuid(::geteuid())->pw_name;
            change_service_config(NAME, own_account);
            start_service(NAME, *program);
            if (!wait_until(
                    [] { return query_service_status(NAME).state == ServiceState::Running; })) {
                return 14;
            }
            // Stopped by the child itself, because the fixture's destructor looks only into the
            // test's own database.
            stop_service(NAME);
            return wait_until(
                       [] { return query_service_status(NAME).state == ServiceState::Stopped; })
                       ? 0
                       : 15;
        },
        own_database);
    if (!code) {
        GTEST_SKIP() << "running as root without the account nobody";
    }
    EXPECT_EQ(*code, 0);
    // The record is the one installed at the beginning, so none of the refused changes left a
    // trace.
    EXPECT_EQ(query_service_config(NAME), config());
}

}  // namespace
}  // namespace tarvel::platform
