// Service control over the real supervisor. The stand-in service program is the
// registered executable: it runs as the service and, like the product's executable,
// as the supervisor.
#include "core/clients/service_control.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "core/runtime/edition.hpp"
#include "platforms/base/service_manager.hpp"
#include "platforms/linux/service_database_dir.hpp"
#include "support/child_process.hpp"
#include "support/privilege_drop.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceError;
using platform::WinError;
using test::wait_until;

// Keeps the text of log messages so that tests can count them. The mutex allows messages from
// several threads, and is mutable because count() is const. A message counts only when the whole
// text is equal.
class RecordingHandler : public log::Handler {
  public:
    void emit(const log::Record& record) override {
        std::lock_guard guard(mutex_);
        messages_.push_back(record.message);
    }
    int count(const std::string& message) const {
        std::lock_guard guard(mutex_);
        return static_cast<int>(std::count(messages_.begin(), messages_.end(), message));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
};

// The code the operation failed with; none when it succeeded.
std::optional<WinError> error_code(const std::function<void()>& operation) {
    // Only a ServiceError becomes a code. Another exception, such as a ValueError, passes through
    // and fails the test.
    try {
        operation();
    } catch (const ServiceError& e) {
        return e.code();
    }
    return std::nullopt;
}

// In /proc/<pid>/stat the program's name stands in parentheses and may itself hold blanks or a
// ")". The fields are therefore read from behind the last ")": "4321 (my prog) S 4300" leaves "S
// 4300", the state and then the parent.
int parent_of(int pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text;
    std::getline(in, text);
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string state;
    int parent = -1;
    rest >> state >> parent;
    return parent;
}

// Runs real services in an isolated machine. The destructor's body runs before the members are
// destroyed, so the service database is still there while leftover services are stopped.
class ServiceControlTest : public ::testing::Test {
  protected:
    ServiceControlTest() : old_level_(log::logger().level()) {
        // Tests count messages such as "Service created", which a higher level could suppress. The
        // old level was saved before this and is put back at the end.
        log::logger().set_level(log::Level::Info);
        log::logger().add_handler(log_);
    }
    ~ServiceControlTest() override {
        for (const auto& name : platform::list_services()) {
            // Wrapped so that a ServiceError, for example from a service that is not running,
            // cannot leave the destructor and end the whole test program.
            error_code([&] { platform::stop_service(name); });
            wait_until([&] {
                return platform::query_service_status(name).state ==
                       platform::ServiceState::Stopped;
            });
        }
        log::logger().remove_handler(log_);
        log::logger().set_level(old_level_);
    }

    void write_registry(const std::string& name) const {
        const nlohmann::json record = {{"id", "acme"}, {"name", name}};
        const nlohmann::json registry = {{"version", 1},
                                         {"accounts", nlohmann::json::array({record})}};
        test::write_file(machine.data_root() / "accounts.json", registry.dump());
    }
    platform::ServiceConfig stored(std::string_view name = "BrovikTarvel-acme") const {
        return platform::query_service_config(name);
    }
    // Acts as an administrator who edits the service without ServiceControl. The stored
    // configuration is read first, so the fields that edit leaves alone keep their values.
    void change(const std::function<void(platform::ServiceConfig&)>& edit,
                std::string_view name = "BrovikTarvel-acme") const {
        auto config = stored(name);
        edit(config);
        platform::change_service_config(name, config);
    }
    // A service without a process gives -1, which cannot be mistaken for a process identifier.
    int service_pid(std::string_view name = "BrovikTarvel-acme") const {
        return platform::query_service_status(name).process_id.value_or(-1);
    }

    test::IsolatedMachine machine;
    // Declared before control, whose callback appends to it. The callback merely records the
    // client it is called for, so tests can see whether the account policy was asked for.
    std::vector<std::string> policy_calls;
    ServiceControl control{TARVEL_TEST_SERVICE_EXE, [this](const ClientId& client) {
                               policy_calls.push_back(client.str());
                           }};
    std::shared_ptr<RecordingHandler> log_ = std::make_shared<RecordingHandler>();
    log::Level old_level_;
};

// registered is stored for acme, while client is the identifier that is asked about; the two
// differ where a client is not in the registry.
struct DisplayNameCase {
    std::string label;
    std::optional<std::string> registered;  // acme's name in accounts.json; none: no file
    std::string client;
    std::string expected;
};

class DisplayNameTest : public ServiceControlTest,
                        public ::testing::WithParamInterface<DisplayNameCase> {};

TEST_P(DisplayNameTest, IsTheProductNameAndTheClientsName) {
    const auto& c = GetParam();
    if (c.registered) {
        write_registry(*c.registered);
    }
    EXPECT_EQ(control.display_name(ClientId(c.client)), c.expected);
}

// 23 characters but 25 bytes, since the dash takes three bytes in UTF-8. The cases for long names
// subtract the 23.
const std::string PREFIX = "Brovik Tarvel Server \u2014 ";

// Repeats a whole text, so a letter of two bytes stays intact; the std::string constructor can
// repeat single bytes only.
std::string repeated(std::string_view text, int times) {
    std::string result;
    for (int i = 0; i < times; ++i) {
        result += text;
    }
    return result;
}

// A client without a record is shown by its identifier, and the monitor has a fixed name. In
// "A/B\C\tD\x01" both slashes, the tab and the control character become blanks, and the last of
// these is trimmed: "A B C D". The limit of 180 covers the prefix too, which leaves 180 - 23 = 157
// characters of a name of 300.
INSTANTIATE_TEST_SUITE_P(
    ServiceDisplayNames, DisplayNameTest,
    ::testing::Values(
        DisplayNameCase{"Registered", "Acme Corp", "acme", PREFIX + "Acme Corp"},
        DisplayNameCase{"NotRegistered", "Acme Corp", "other", PREFIX + "other"},
        DisplayNameCase{"LegacyDefaultWithoutRegistry", std::nullopt, "default",
                        PREFIX + "Existing account"},
        DisplayNameCase{"NoRegistryFile", std::nullopt, "acme", PREFIX + "acme"},
        DisplayNameCase{"Monitor", "Acme Corp", "monitor", "Brovik Tarvel Server Monitoring"},
        DisplayNameCase{"SlashesAndControlsBecomeBlanks", "A/B\\C\tD\x01", "acme",
                        PREFIX + "A B C D"},
        DisplayNameCase{"TrailingBreakIsTrimmed", "Acme\r\n", "acme", PREFIX + "Acme"},
        DisplayNameCase{"CutTo180Characters", std::string(300, 'x'), "acme",
                        PREFIX + std::string(180 - 23, 'x')},
        // Characters, not bytes: a two-byte letter is never split.
        DisplayNameCase{"CutNeverSplitsALetter", repeated("\u00e9", 300), "acme",
                        PREFIX + repeated("\u00e9", 180 - 23)}),
    [](const auto& info) { return info.param.label; });

TEST_F(ServiceControlTest, CommandLinesAndStateNames) {
    const std::string exe = TARVEL_TEST_SERVICE_EXE;
    EXPECT_EQ(control.service_command_line(ClientId("acme")),
              "\"" + exe + "\" --client acme --service");
    EXPECT_EQ(control.service_command_line(ClientId("default")),
              "\"" + exe + "\" --client default --service");
    EXPECT_EQ(control.service_command_line(ClientId("monitor")),
              "\"" + exe + "\" --monitoring-service");
    // A malformed identifier is an error, but a valid one without a service is an ordinary state.
    EXPECT_THROW(control.query_state(ClientId("Acme")), ValueError);
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::NotInstalled);

    // States in transition map to the direction they are heading in: ContinuePending is Starting
    // and PausePending is Stopping. Paused counts as Stopped because nothing is running. The
    // numbers 0 and 99 must give Unknown and not an exception.
    const std::vector<std::pair<platform::ServiceState, ServiceState>> codes{
        {platform::ServiceState::Stopped, ServiceState::Stopped},
        {platform::ServiceState::StartPending, ServiceState::Starting},
        {platform::ServiceState::StopPending, ServiceState::Stopping},
        {platform::ServiceState::Running, ServiceState::Running},
        {platform::ServiceState::ContinuePending, ServiceState::Starting},
        {platform::ServiceState::PausePending, ServiceState::Stopping},
        {platform::ServiceState::Paused, ServiceState::Stopped},
        {static_cast<platform::ServiceState>(0), ServiceState::Unknown},
        {static_cast<platform::ServiceState>(99), ServiceState::Unknown}};
    for (const auto& [code, state] : codes) {
        EXPECT_EQ(service_state_of(code), state) << static_cast<int>(code);
    }
    // The names that the command line, status files and the Server Manager show.
    const std::vector<std::pair<ServiceState, std::string_view>> names{
        {ServiceState::Running, "running"},
        {ServiceState::Stopped, "stopped"},
        {ServiceState::Starting, "starting"},
        {ServiceState::Stopping, "stopping"},
        {ServiceState::NotInstalled, "not_installed"},
        {ServiceState::Unknown, "unknown"}};
    for (const auto& [state, name] : names) {
        EXPECT_EQ(state_name(state), name);
    }
}

// A wait asks soon after it starts and never sleeps long past the state being reached.
TEST(StatePollTest, PausesDoubleFromAFewMillisecondsAndStayShort) {
    using std::chrono::milliseconds;
    std::vector<milliseconds> pauses;
    milliseconds pause{0};
    // Starting from zero, four steps reach the limit, 5, 10, 20 and 40 ms, and three more show
    // that it holds. The first four pauses add up to 75 ms.
    for (int query = 0; query < 7; ++query) {
        pause = next_state_poll(pause);
        pauses.push_back(pause);
    }
    EXPECT_EQ(pauses, (std::vector<milliseconds>{
                          milliseconds(5), milliseconds(10), milliseconds(20), milliseconds(40),
                          milliseconds(40), milliseconds(40), milliseconds(40)}));
}

TEST_F(ServiceControlTest, InstallCreatesAStoppedDelayedAutomaticService) {
    write_registry("Acme Corp");
    // false leaves the new service stopped, which lets the test examine its configuration without
    // running it.
    control.install(ClientId("acme"), false);
    const auto config = stored();
    EXPECT_EQ(config.command_line, control.service_command_line(ClientId("acme")));
    EXPECT_EQ(config.display_name, PREFIX + "Acme Corp");
    EXPECT_EQ(config.description,
              "Uploads documents from the Brovik upload folders, even when no user is signed in.");
    EXPECT_EQ(config.start_type, platform::ServiceStartType::AutoStart);
    EXPECT_TRUE(config.delayed_auto_start);
    EXPECT_EQ(config.account, "");
    // Restarts wait one minute, one minute again and then five minutes.
    EXPECT_EQ(config.failure_actions,
              (platform::ServiceFailureActions{86400s, {60000ms, 60000ms, 300000ms}, true}));
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::Stopped);
    EXPECT_EQ(control.start_type(ClientId("acme")), platform::ServiceStartType::AutoStart);
    EXPECT_EQ(log_->count("Service created: " + config.command_line), 1);
    // Installing without starting does not ask for the account policy; it is the start that does.
    EXPECT_TRUE(policy_calls.empty());

    control.install(ClientId("monitor"), false);
    EXPECT_EQ(stored("BrovikTarvel-monitor").description,
              "Central monitoring, error notifications and daily client reports for Brovik "
              "Tarvel Server.");
}

// The product's own variables of the installer's environment travel with the service;
// nothing else of it does.
TEST_F(ServiceControlTest, InstallRecordsTheProductsVariablesAndTheLogFolder) {
    const test::ScopedEnv resources("TARVEL_RESOURCE_DIR", "/opt/brovik/share");
    const test::ScopedEnv cert_file("SSL_CERT_FILE", "/etc/brovik/ca.pem");
    // Set but empty: the variable must be left out of the record and not stored as an empty value.
    const test::ScopedEnv cert_dir("SSL_CERT_DIR", "");
    // Development mode belongs to the installer's session and must not reach the installed
    // service.
    const test::ScopedEnv development("TARVEL_DEV_MODE", "1");
    control.install(ClientId("acme"), false);
    const auto config = stored();
    // The whole map is compared, so one variable too many fails as well. The machine key is read
    // from the environment because its value is set outside this test.
    EXPECT_EQ(config.environment, (std::map<std::string, std::string>{
                                      {"PROGRAMDATA", (machine.root() / "programdata").string()},
                                      {"SSL_CERT_FILE", "/etc/brovik/ca.pem"},
                                      {"TARVEL_MACHINE_KEY", std::getenv("TARVEL_MACHINE_KEY")},
                                      {"TARVEL_RESOURCE_DIR", "/opt/brovik/share"}}));
    // A client's log folder lies in its own data folder, the monitor's in the shared "global"
    // folder.
    EXPECT_EQ(config.log_folder, (get_server_data_dir(ClientId("acme")) / "logs").string());

    control.install(ClientId("monitor"), false);
    EXPECT_EQ(stored("BrovikTarvel-monitor").log_folder,
              (machine.data_root() / "global" / "logs").string());
}

// A service waiting for its restart after a crash reads "stopped" but would come back by
// itself: a stop cancels the restart, and only then reports success.
TEST_F(ServiceControlTest, AStopDuringAPendingRestartStopsTheServiceForGood) {
    control.install(ClientId("acme"), false);
    // Replaces the configured delays of minutes by a single one of two seconds. That keeps the
    // test short but leaves enough time to see the pending restart and stop it.
    change([](auto& config) {
        config.command_line += " --fail-starts 1";
        config.failure_actions.restart_delays = {2000ms};
    });
    EXPECT_FALSE(control.restart_pending(ClientId("acme")));
    // Whether the start sees the service running before it crashes does not matter.
    control.start_service(ClientId("acme"), 1s);
    // An assertion, because without a pending restart the stop below would not test what it is
    // meant to. The state alone cannot tell the two apart: it reads Stopped both before and after
    // the stop.
    ASSERT_TRUE(wait_until([&] { return control.restart_pending(ClientId("acme")); }));
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::Stopped);

    EXPECT_TRUE(control.stop_service(ClientId("acme"), STOP_TIMEOUT));
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::Stopped);
    EXPECT_FALSE(control.restart_pending(ClientId("acme")));
}

TEST_F(ServiceControlTest, AnUnusableDatabaseIsAnErrorNotAMissingService) {
    // A plain file where the database folder is expected. Taken for "not installed", it would make
    // a stop report success and a remove do nothing, and the real trouble would stay hidden.
    const fs::path file = machine.root() / "not-a-folder";
    test::write_file(file, "");
    const test::ScopedEnv unusable("TARVEL_SCM_DIR", file.string());
    EXPECT_EQ(error_code([&] { control.query_state(ClientId("acme")); }),
              platform::WinError::DatabaseDoesNotExist);
    EXPECT_EQ(error_code([&] { control.stop_service(ClientId("acme"), STOP_TIMEOUT); }),
              platform::WinError::DatabaseDoesNotExist);
    EXPECT_EQ(error_code([&] { control.remove(ClientId("acme")); }),
              platform::WinError::DatabaseDoesNotExist);
}

TEST_F(ServiceControlTest, ASecondInstallUpdatesButKeepsAccountAndStartType) {
    control.install(ClientId("acme"), false);
    // Changes both what a second install must write again and what it must leave to the
    // administrator: the account and the start type.
    change([](auto& config) {
        config.command_line = "\"/old/program\" --service";
        config.display_name = "Old name";
        config.description = "Old description";
        config.start_type = platform::ServiceStartType::DemandStart;
        config.delayed_auto_start = false;
        config.account = ".\\svc-acme";
        config.failure_actions = {};
    });
    write_registry("Renamed");
    control.install(ClientId("acme"), false);

    const auto config = stored();
    EXPECT_EQ(config.command_line, control.service_command_line(ClientId("acme")));
    EXPECT_EQ(config.display_name, PREFIX + "Renamed");
    EXPECT_EQ(config.description,
              "Uploads documents from the Brovik upload folders, even when no user is signed in.");
    EXPECT_EQ(config.start_type, platform::ServiceStartType::DemandStart);
    EXPECT_FALSE(config.delayed_auto_start) << "only an automatic service is made delayed";
    EXPECT_EQ(config.account, ".\\svc-acme");
    // The change above had emptied the failure actions, so three delays mean that install wrote
    // them again.
    EXPECT_EQ(config.failure_actions.restart_delays.size(), 3u);
    EXPECT_EQ(log_->count("Service updated: " + config.command_line), 1);
    // The service was updated in place; no second one was created beside it.
    EXPECT_EQ(platform::list_services(), std::vector<std::string>{"BrovikTarvel-acme"});

    // The delayed flag is still cleared from the first change. With the automatic start type back,
    // the next install must set it again.
    change([](auto& config) { config.start_type = platform::ServiceStartType::AutoStart; });
    control.install(ClientId("acme"), false);
    EXPECT_TRUE(stored().delayed_auto_start);
}

TEST_F(ServiceControlTest, StartsStopsRestartsAndRemoves) {
    // Without a second argument, install also starts the service.
    control.install(ClientId("acme"));
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::Running);
    const int first = service_pid();
    // Needed before the check below, because all_of is true for an empty list.
    EXPECT_FALSE(policy_calls.empty());
    EXPECT_TRUE(std::all_of(policy_calls.begin(), policy_calls.end(),
                            [](const auto& client) { return client == "acme"; }));
    EXPECT_TRUE(control.start_service(ClientId("acme"), START_TIMEOUT)) << "already running";

    EXPECT_TRUE(control.stop_service(ClientId("acme"), STOP_TIMEOUT));
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::Stopped);
    EXPECT_TRUE(control.stop_service(ClientId("acme"), STOP_TIMEOUT)) << "already stopped";

    EXPECT_TRUE(control.start_service(ClientId("acme"), START_TIMEOUT));
    const int second = service_pid();
    // A new process identifier proves that a new process was started and the old one was not kept.
    // The restart below is checked in the same way.
    EXPECT_NE(second, first);
    EXPECT_TRUE(control.restart_service(ClientId("acme")));
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::Running);
    EXPECT_NE(service_pid(), second);

    control.remove(ClientId("acme"));
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::NotInstalled);
    EXPECT_EQ(log_->count("Service removed"), 1);
    // Removing a missing service does nothing and logs nothing, so the count stays at one.
    control.remove(ClientId("acme"));
    EXPECT_EQ(log_->count("Service removed"), 1) << "nothing to remove";
    // For a missing service a stop succeeds, as there is nothing left to stop, while a start fails
    // with an error.
    EXPECT_TRUE(control.stop_service(ClientId("acme"), STOP_TIMEOUT));
    EXPECT_EQ(error_code([&] { control.start_service(ClientId("acme"), START_TIMEOUT); }),
              platform::WinError::ServiceDoesNotExist);
}

TEST_F(ServiceControlTest, TheMonitorServiceHasNoAccountPolicy) {
    // Installs and starts like a client's service, but the start must not ask for the account
    // policy.
    control.install(ClientId("monitor"));
    EXPECT_EQ(control.query_state(ClientId("monitor")), ServiceState::Running);
    EXPECT_TRUE(policy_calls.empty());
}

TEST_F(ServiceControlTest, ADisabledServiceStaysDisabled) {
    control.install(ClientId("acme"), false);
    change([](auto& config) { config.start_type = platform::ServiceStartType::Disabled; });
    // This install asks for a start, yet it must respect the disabled state: it logs a message and
    // throws nothing. An explicit start, as below, is refused with an error.
    control.install(ClientId("acme"));
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::Stopped);
    EXPECT_EQ(control.start_type(ClientId("acme")), platform::ServiceStartType::Disabled);
    EXPECT_EQ(log_->count("Keeping disabled service disabled: BrovikTarvel-acme"), 1);
    EXPECT_EQ(error_code([&] { control.start_service(ClientId("acme"), START_TIMEOUT); }),
              platform::WinError::ServiceDisabled);
}

TEST_F(ServiceControlTest, AServiceThatNeverRunsIsAMissedWaitNotAnError) {
    control.install(ClientId("acme"), false);
    // A program that stays alive but does not report itself as running. The service remains in
    // Starting, so the start gives up after its one second and returns false, and a stop can still
    // end it.
    change([](auto& config) { config.command_line = "/bin/sleep 600"; });
    EXPECT_FALSE(control.start_service(ClientId("acme"), 1s));
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::Starting);
    EXPECT_TRUE(control.stop_service(ClientId("acme"), STOP_TIMEOUT));
}

TEST_F(ServiceControlTest, ADeadSupervisorMeansStopped) {
    control.install(ClientId("acme"));
    const int service = service_pid();
    // The supervisor is the parent process of the service.
    const int supervisor = parent_of(service);
    // Guards the signal below: process 1 is init, and kill takes -1 to mean every process it may
    // signal.
    ASSERT_GT(supervisor, 1);
    // A killed process cannot record that it has ended. The query must find out by itself that the
    // supervisor is gone, and must not trust the last state written.
    test::send_signal(supervisor, test::Signal::Kill);
    EXPECT_TRUE(
        wait_until([&] { return control.query_state(ClientId("acme")) == ServiceState::Stopped; }));
    EXPECT_TRUE(control.start_service(ClientId("acme"), START_TIMEOUT))
        << "a new supervisor takes over";
}

TEST_F(ServiceControlTest, StartsTheAutomaticServicesAtBoot) {
    // Creates the services directly in the platform layer, because install gives them its own
    // start type and command line.
    const auto create = [&](const std::string& name, platform::ServiceStartType start_type,
                            bool delayed, const std::string& command_line) {
        platform::ServiceConfig config;
        config.command_line = command_line;
        config.start_type = start_type;
        config.delayed_auto_start = delayed;
        platform::create_service(name, config);
    };
    const std::string service = fmt::format("\"{}\"", TARVEL_TEST_SERVICE_EXE);
    // One service for each rule. The disabled one also has the delayed flag set, to show that the
    // start type decides. The broken one names a program that does not exist.
    create("a-automatic", platform::ServiceStartType::AutoStart, false, service);
    create("b-delayed", platform::ServiceStartType::AutoStart, true, service);
    create("c-manual", platform::ServiceStartType::DemandStart, false, service);
    create("d-disabled", platform::ServiceStartType::Disabled, true, service);
    create("e-broken", platform::ServiceStartType::AutoStart, false, "/nonexistent/program");

    const auto state = [](const std::string& name) {
        return state_name(service_state_of(platform::query_service_status(name).state));
    };
    std::vector<std::chrono::seconds> sleeps;
    // The callback takes the place of the real sleep, so the test does not wait for the delay. It
    // runs between the two rounds: the plain automatic service has been started by then, the
    // delayed one has not.
    const int failed = control.start_auto_services([&](std::chrono::seconds delay) {
        sleeps.push_back(delay);
        EXPECT_NE(state("a-automatic"), "stopped");
        EXPECT_EQ(state("b-delayed"), "stopped") << "not before the delay";
    });
    EXPECT_EQ(failed, 1) << "the broken one, which stops nothing else";
    // Exactly one sleep, of the full delay.
    EXPECT_EQ(sleeps, std::vector<std::chrono::seconds>{DELAYED_AUTO_START_DELAY});
    // Compared with "stopped" and not with "running", because the service may still be starting.
    EXPECT_NE(state("b-delayed"), "stopped");
    EXPECT_EQ(state("c-manual"), "stopped");
    EXPECT_EQ(state("d-disabled"), "stopped");
}

TEST_F(ServiceControlTest, ChangesWithoutTheRightToChangeAreDenied) {
    control.install(ClientId("acme"), false);
    // The numbers returned tell which step went wrong: 11 means that reading the state did not
    // give Stopped, 12 that a change was not refused with AccessDenied.
    const auto code =
        test::without_write_access(platform::service_database_dir(), machine.root(), [&] {
            // Reading must keep working without write access.
            if (control.query_state(ClientId("acme")) != ServiceState::Stopped) {
                return 11;
            }
            // "beta" does not exist yet, so this covers creating a service as well as starting,
            // removing and renaming an existing one.
            const std::vector<std::function<void()>> changes{
                [&] { control.install(ClientId("beta"), false); },
                [&] { control.start_service(ClientId("acme"), START_TIMEOUT); },
                [&] { control.remove(ClientId("acme")); },
                [&] { control.refresh_display_name(ClientId("acme")); },
            };
            for (const auto& operation : changes) {
                if (error_code(operation) != platform::WinError::AccessDenied) {
                    return 12;
                }
            }
            return 0;
        });
    // No value means that the block could not be run without the rights of root, so there is
    // nothing to judge.
    if (!code) {
        GTEST_SKIP() << "running as root without the account nobody";
    }
    EXPECT_EQ(*code, 0);
    // Checked again outside the restricted block: the refused calls must not have started or
    // removed acme, nor created beta.
    EXPECT_EQ(control.query_state(ClientId("acme")), ServiceState::Stopped);
    EXPECT_EQ(control.query_state(ClientId("beta")), ServiceState::NotInstalled);
}

}  // namespace
}  // namespace tarvel::core
