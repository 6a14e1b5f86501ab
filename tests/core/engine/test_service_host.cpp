// The service host in this process, reporting on a real status channel the way the
// supervisor reads it, with the engine against the reference backend.
#include "core/engine/service_host.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in_client.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs_mount.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using platform::EventType;
using test::ScopedEnv;
using test::write_file;

// Runs TarvelService and MonitoringService on a thread inside the test process and checks what
// they report to the outside. The fixture opens a socket pair, hands one end to the service
// through an environment variable and reads status lines from the other. SvcStop() plays the stop
// request, while the event recorder, the log capture and status.json show what happened in
// between. A test prepares its settings, starts the service, polls until a state or a number of
// events is reached and then stops it. The final reports are compared once the service thread has
// been joined and can add nothing more.
constexpr const char* TOKEN = "host-test-token-0123456789";
constexpr const char* STARTED = "The BrovikTarvel-acme service has started.";
constexpr const char* STOPPED = "The BrovikTarvel-acme service has stopped.";

struct Event {
    EventType type;
    std::string message;
    bool operator==(const Event&) const = default;
};

// The events a service writes, as the system's event log would keep them.
class EventRecorder {
  public:
    // The returned function keeps a pointer to this recorder, so the recorder must outlive the
    // service that holds it. It is called from the service thread, hence the lock.
    EventWriter writer() {
        return [this](EventType type, const std::string& message) {
            std::lock_guard lock(mutex_);
            events_.push_back({type, message});
        };
    }
    // Hands out a copy made under the lock, so a test can compare or index it while the service
    // goes on writing.
    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Counts on the copy from events() and takes no lock itself: std::mutex is not recursive, so
    // holding it around that call would deadlock.
    int count(EventType type) const {
        const auto all = events();
        return static_cast<int>(
            std::count_if(all.begin(), all.end(), [&](const Event& e) { return e.type == type; }));
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

// The service runs on a thread of its own as the service thread, the test plays the
// service manager: it reads the status lines and sends the stop request.
class ServiceHostTest : public test::SignedInClientTest {
  protected:
    ServiceHostTest() : SignedInClientTest(TOKEN) {}

    test::LogCapture logs;
    EventRecorder events;
    int manager_end = -1;
    // Members are destroyed in reverse order, so the service goes before the engine factory and
    // the channel it was built with.
    std::optional<platform::ServiceStatusChannel> channel;
    const NullEngineFactory engines;
    std::unique_ptr<TarvelService> service;
    std::thread service_thread;
    // Written by the service thread and polled by the test thread, so it has to be atomic.
    std::atomic<bool> service_ended{false};

    void SetUp() override {
        int ends[2];
        // SOCK_SEQPACKET keeps message boundaries: one recv() returns one status message, and
        // status_lines() need not split a stream.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
        manager_end = ends[0];
        // Has to be set before connect(), which finds the service's end of the pair through it.
        const ScopedEnv fd(std::string(platform::SERVICE_STATUS_FD_ENV), std::to_string(ends[1]));
        channel = platform::ServiceStatusChannel::connect();
        ASSERT_TRUE(channel.has_value());
    }

    void TearDown() override {
        // A failed ASSERT leaves the test body with the service still running, and destroying a
        // joinable std::thread terminates the process. After a normal stop() the thread is no
        // longer joinable and this is skipped.
        if (service_thread.joinable()) {
            service->SvcStop();
            service_thread.join();
        }
        ::close(manager_end);
    }

    void configure() const {
        // The qualified name is needed because this configure() hides the inherited one.
        SignedInClientTest::configure("", [this](ConfigFact& settings) { sign_in(settings); });
    }

    void break_settings() const { write_file(data / "user.ini", "this is no settings file\n"); }

    template <class Service = TarvelService>
    void start(std::chrono::seconds restart_delay = ENGINE_RESTART_DELAY_SECONDS) {
        const ServiceHostOptions options{restart_delay, events.writer()};
        if constexpr (std::is_same_v<Service, TarvelService>) {
            service = std::make_unique<TarvelService>(acme(), *channel, engines, options);
        } else {
            service = std::make_unique<Service>(*channel, options);
        }
        service_thread = std::thread([this] {
            service->run();
            service_ended = true;
        });
    }

    void stop() {
        // The join makes the checks after stop() reliable, since run() has then returned and its
        // last status line and event are out.
        service->SvcStop();
        service_thread.join();
    }

    // Drains the socket, so a second call returns just the lines sent since the first.
    // MSG_DONTWAIT makes recv() fail on an empty queue, which ends the loop instead of blocking
    // the test. A message longer than the buffer would be cut; the longest expected here,
    // "STOP_PENDING 30000\n", has 19 bytes.
    std::vector<std::string> status_lines() const {
        std::vector<std::string> lines;
        char buffer[256];
        ssize_t got = 0;
        while ((got = ::recv(manager_end, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
            lines.emplace_back(buffer, static_cast<std::size_t>(got));
        }
        return lines;
    }

    std::optional<std::string> engine_state() const {
        std::ifstream in(data / "status.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        // Parsing without exceptions lets wait_until() poll this early: a file that is missing or
        // not valid JSON gives a discarded value and so nullopt, which equals no state.
        const json record = json::parse(text.str(), nullptr, false);
        if (record.is_discarded() || !record.contains("state")) {
            return std::nullopt;
        }
        return record["state"].get<std::string>();
    }

    std::string todays_client_log() const {
        std::string all;
        for (const auto& entry : fs::directory_iterator(data / "logs")) {
            all += test::read_file(entry.path());
        }
        return all;
    }
};

TEST_F(ServiceHostTest, StopRequestEndsTheEngineAndTheServiceWithTheirReports) {
    configure();
    start();
    // Waiting for "idle" makes sure that the stop meets a running engine and not one still being
    // built.
    ASSERT_TRUE(test::wait_until([&] { return engine_state() == "idle"; }));

    stop();
    EXPECT_EQ(engine_state(), "stopped");
    EXPECT_EQ(status_lines(),
              (std::vector<std::string>{"RUNNING\n", "STOP_PENDING 30000\n", "STOPPED 0\n"}));
    EXPECT_EQ(events.events(), (std::vector<Event>{{EventType::Information, STARTED},
                                                   {EventType::Information, STOPPED}}));
    EXPECT_TRUE(logs.has(log::Level::Info, "Brovik Tarvel service engine stopped"));
}

// A data folder whose disk fills up: the engine's status file cannot be written, and the
// host puts that, with what to do, into the system's event log, where it is read when the
// client's own log cannot be written either.
TEST_F(ServiceHostTest, AStatusFileThatCannotBeWrittenReachesTheSystemsLog) {
    configure();
    const std::string user_ini = test::read_file(data / "user.ini");
    const auto disk = test::TmpfsMount::mount(data, "size=256k");
    if (!disk) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    write_file(data / "user.ini", user_ini);
    start();
    ASSERT_TRUE(test::wait_until([&] { return engine_state() == "idle"; }));

    write_file(data / "commands" / "upload_now", "");
    {
        std::ofstream filler(data / "filler", std::ios::binary);
        filler << std::string(1024 * 1024, 'x');
    }
    const auto trouble = [&] {
        for (const auto& event : events.events()) {
            if (event.type == EventType::Error &&
                event.message.find("status.json cannot be written") != std::string::npos) {
                return event.message;
            }
        }
        return std::string();
    };
    ASSERT_TRUE(test::wait_until([&] { return !trouble().empty(); }, 30s));
    EXPECT_NE(trouble().find("Free space in the data folder " + data.string()), std::string::npos)
        << trouble();
    stop();
}

// Every engine construction fails while user.ini cannot be read; the service goes on
// and the engine that follows the repair runs.
TEST_F(ServiceHostTest, UnreadableSettingsKeepTheServiceRunningUntilAnEngineCanBeBuilt) {
    break_settings();
    // The short delay lets several engine constructions fail within the wait.
    start(1s);
    // The second error shows that the service tried again after the first failure.
    ASSERT_TRUE(test::wait_until([&] { return events.count(EventType::Error) >= 2; }));
    EXPECT_FALSE(service_ended);
    // This read also takes RUNNING off the socket, which is why the last check of the test expects
    // the two stop lines alone.
    EXPECT_EQ(status_lines(), std::vector<std::string>{"RUNNING\n"});
    const auto failures = logs.messages(log::Level::Error);
    ASSERT_FALSE(failures.empty());
    const std::string failure = failures.front();
    ASSERT_TRUE(failure.starts_with("Service engine failed: ")) << failure;
    // The reason is cut out of the log message, so the test compares log and event without fixing
    // the wording of the settings error.
    const std::string error = failure.substr(std::string("Service engine failed: ").size());
    // Index 0 is the started event, so index 1 is the first failure.
    EXPECT_EQ(events.events()[1], (Event{EventType::Error, "Brovik Tarvel Server engine failed: " +
                                                               error + ". Retrying in 1s."}));
    // Logged where the client's engine logs, though no engine ever set that log up.
    EXPECT_NE(todays_client_log().find(failure), std::string::npos);

    configure();
    ASSERT_TRUE(test::wait_until([&] { return engine_state() == "idle"; }));
    // How many constructions failed before the repair depends on timing, so the count is taken
    // once the engine is idle and must not grow afterwards.
    const int failed_engines = events.count(EventType::Error);
    stop();
    EXPECT_EQ(engine_state(), "stopped");
    EXPECT_EQ(events.count(EventType::Error), failed_engines);
    EXPECT_EQ(events.events().back(), (Event{EventType::Information, STOPPED}));
    EXPECT_EQ(status_lines(), (std::vector<std::string>{"STOP_PENDING 30000\n", "STOPPED 0\n"}));
}

TEST_F(ServiceHostTest, StopDuringTheRestartDelayEndsTheServiceAtOnce) {
    break_settings();
    start();
    ASSERT_TRUE(test::wait_until([&] { return events.count(EventType::Error) == 1; }));

    // SvcStop() is called directly because the join in stop() would block before the time limit
    // could be checked.
    service->SvcStop();
    // Far less than the 60 seconds of the delay.
    EXPECT_TRUE(test::wait_until([&] { return service_ended.load(); }, 20s));
    service_thread.join();
    EXPECT_EQ(events.count(EventType::Error), 1);
    EXPECT_EQ(events.events().back(), (Event{EventType::Information, STOPPED}));
    EXPECT_EQ(status_lines(),
              (std::vector<std::string>{"RUNNING\n", "STOP_PENDING 30000\n", "STOPPED 0\n"}));
}

// The central monitoring stands in for the coordinator here; the end-to-end tests run
// the real one in the monitor service.
TEST_F(ServiceHostTest, MonitoringServiceRunsTheMonitoringUntilItsStopAndAgainAfterAFailure) {
    std::atomic<int> runs{0};
    // MonitoringService fits the fixture's TarvelService pointer, so stop() and TearDown() work
    // for it unchanged.
    service = std::make_unique<MonitoringService>(
        *channel,
        [&runs](std::stop_token stop) {
            // Run 1 throws and must be reported and retried after the 1s delay; run 2 stays in the
            // loop below until the stop token is set.
            if (++runs == 1) {
                log::info("first monitoring run");
                throw ValueError("the settings are broken");
            }
            while (!stop.stop_requested()) {
                std::this_thread::sleep_for(10ms);
            }
        },
        ServiceHostOptions{1s, events.writer()});
    service_thread = std::thread([this] {
        service->run();
        service_ended = true;
    });
    EXPECT_EQ(service->service_name(), "BrovikTarvel-monitor");
    ASSERT_TRUE(test::wait_until([&] { return runs == 2; }));
    EXPECT_TRUE(logs.has(log::Level::Error, "Central monitoring failed: the settings are broken"));
    EXPECT_FALSE(service_ended);

    stop();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(status_lines(),
              (std::vector<std::string>{"RUNNING\n", "STOP_PENDING 30000\n", "STOPPED 0\n"}));
    EXPECT_EQ(events.events(),
              (std::vector<Event>{
                  {EventType::Information, "The BrovikTarvel-monitor service has started."},
                  {EventType::Error,
                   "Brovik Tarvel Server monitoring failed: the settings are broken. Retrying in "
                   "1s."},
                  {EventType::Information, "The BrovikTarvel-monitor service has stopped."}}));
    std::string written;
    // The monitoring's log lines belong in the global log folder of the machine's data root, not
    // in a client's.
    for (const auto& entry : fs::directory_iterator(machine.data_root() / "global" / "logs")) {
        written += test::read_file(entry.path());
    }
    EXPECT_NE(written.find("first monitoring run"), std::string::npos);
}

TEST(ServiceHostName, IsTheServiceOfTheClientItIsGivenWhateverTheEnvironmentSays) {
    test::IsolatedMachine machine;
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
    ::close(ends[0]);
    std::optional<platform::ServiceStatusChannel> channel;
    {
        const ScopedEnv fd(std::string(platform::SERVICE_STATUS_FD_ENV), std::to_string(ends[1]));
        channel = platform::ServiceStatusChannel::connect();
    }
    ASSERT_TRUE(channel.has_value());
    const std::vector<std::pair<std::string, std::string>> cases{
        {"default", "BrovikTarvel"},
        {"acme", "BrovikTarvel-acme"},
    };
    const ScopedEnv other("TARVEL_CLIENT_ID", "beta");
    const NullEngineFactory engines;
    for (const auto& [id, name] : cases) {
        const TarvelService service(ClientContext(ClientId(id)), *channel, engines);
        EXPECT_EQ(service.service_name(), name) << id;
    }
}

}  // namespace
}  // namespace tarvel::core
