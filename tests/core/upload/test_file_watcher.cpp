/*
 * Tests when a file watcher runs uploads and update checks, what timings it reports to its host,
 * and how it carries on after an upload, a check or a dialog fails. The fixture holds the
 * settings, a fake host and a clock that stands still until a test assigns it, so due times can be
 * compared exactly. A test calls build to join these into a watcher, drives it directly or by
 * moving the clock, and then compares its jobs, timings, log lines and saved settings. Timed
 * cycles run beside the test, which therefore waits for their effects before reading them. The
 * last test checks the clock texts on their own.
 */
#include "core/upload/file_watcher.hpp"
#include "platforms/base/time_zone.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::LogCapture;
using test::read_file;
using test::ScopedEnv;

// An update client whose answers a test sets.
class FakeUpdateClient : public UpdateClient {
  public:
    // Finds nothing unless a test replaces it; a replacement may also throw, which
    // check_for_updates passes on to the watcher.
    std::function<std::optional<UpdateInfo>()> check = [] { return std::nullopt; };
    // Feeds evaluate_update, so a test can have an update found and still judged not available.
    bool available = true;
    int checks = 0;
    int records = 0;

    std::optional<UpdateInfo> check_for_updates() override {
        ++checks;
        return check();
    }
    void record_update_check() override { ++records; }
    UpdateEvaluation evaluate_update(const UpdateInfo& info) override {
        return {available, false, info.version, "A newer Tarvel Server installer is available."};
    }
    bool is_server_manifest() const override { return true; }
};

// The host's side of update checks and timing changes; its update dialog cannot show.
class FakeMainApp : public MainApp {
  public:
    // Starts with an old notice so that three results stay apart: a cleared notice is empty, a
    // kept one is 1.2.5, and a replaced one has the new version.
    std::optional<UpdateInfo> pending{UpdateInfo{"1.2.5", "https://downloads/old.exe"}};
    std::vector<std::string> dialogs;
    int status_writes = 0;
    std::vector<TimingInfo> timings;
    // Guards timings, because a timed cycle can report a timing while the test is reading the
    // list.
    std::mutex timings_mutex;

    void set_pending_update(std::optional<UpdateInfo> update) override {
        pending = std::move(update);
    }
    void update_available(const UpdateInfo& update) override {
        // Noted before the throw, so an attempt to show the dialog counts even though it fails.
        dialogs.push_back(update.version);
        throw OSError("no desktop");
    }
    void write_status() override { ++status_writes; }
    void timing_changed(const TimingInfo& timing) override {
        std::lock_guard lock(timings_mutex);
        timings.push_back(timing);
    }
};

// The settings and the clock of one client, and a watcher whose cycles the test counts:
// a manual one accepts one document, a timed one fails.
class FileWatcherScheduleTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    // The C locale writes times in the 24-hour form, which is what clock_text builds for
    // comparison.
    ScopedEnv locale{"LC_ALL", "C"};
    // Atomic because the test moves the time while the watcher may be reading it through clock.
    std::atomic<system_clock::time_point> now{
        std::chrono::floor<std::chrono::seconds>(system_clock::now())};
    Clock clock = [this] { return now.load(); };
    std::unique_ptr<ConfigFact> config;
    FakeMainApp host;
    // Declared after now, config and host, so it is destroyed before them and never outlives what
    // it was built on.
    std::unique_ptr<FileWatcher> watcher;
    std::atomic<int> cycles{0};

    void SetUp() override {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->is_dev_mode = false;
        config->save_config();
    }

    // Build passes on whatever runner this holds at that moment, so a test with its own runner
    // must assign it before calling build.
    FileWatcher::Runner counted = [this](const CycleRequest& request) {
        ++cycles;
        CycleReport report;
        if (request.manual) {
            report.accepted = 1;
        } else {
            report.error = "disk gone";
        }
        return report;
    };

    // Without an update client the update_check job is still registered; tests that call build
    // with no argument count on both jobs. A client passed in must outlive the watcher, which the
    // fixture holds beyond the body of a loop.
    void build(UpdateClient* updates = nullptr) {
        watcher = std::make_unique<FileWatcher>(*config, counted, host, updates, clock);
    }
    std::vector<TimingInfo> timings() {
        // Returns a copy made under the lock, so callers can index it while further timings
        // arrive.
        std::lock_guard lock(host.timings_mutex);
        return host.timings;
    }
    std::string clock_text(system_clock::time_point time) const {
        return format_clock_time(platform::to_local(time), true);
    }
    // Keeps the scheduler's order, which the tests compare exactly: upload comes before
    // update_check.
    std::vector<std::string> job_names() const {
        std::vector<std::string> names;
        for (const auto& job : watcher->scheduler().jobs()) {
            names.push_back(job.name);
        }
        return names;
    }
};

// Switching the schedule off removes the upload job and the next upload time, but the update check
// stays. Starting performs one check at once and sets the next for 24 hours later.
TEST_F(FileWatcherScheduleTest, StartRegistersJobsChecksForUpdatesAndStops) {
    struct Case {
        bool enabled;
        std::vector<std::string> jobs;
    };
    const Case cases[] = {
        {true, {"upload", "update_check"}},
        {false, {"update_check"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.enabled);
        config->set("SETTINGS", "schedule_enabled", c.enabled ? "true" : "false");
        FakeUpdateClient updates;
        build(&updates);
        // Both cases share the host, so earlier timings must go for the single report of this
        // start to be counted.
        host.timings.clear();

        watcher->start_watching();

        EXPECT_TRUE(watcher->running());
        EXPECT_EQ(job_names(), c.jobs);
        EXPECT_EQ(watcher->scheduler().next_run("update_check"), now.load() + 24h);
        EXPECT_EQ(updates.checks, 1);
        const auto timed = timings();
        ASSERT_EQ(timed.size(), 1u);
        EXPECT_EQ(timed[0].next_upload_time,
                  c.enabled ? std::optional(clock_text(now.load() + 1min)) : std::nullopt);
        EXPECT_EQ(timed[0].interval_minutes, 1);
        // The first upload is due a minute ahead and the clock does not move, so starting alone
        // must run no cycle.
        EXPECT_EQ(cycles, 0);
        watcher->stop_watching();
        EXPECT_FALSE(watcher->running());
        EXPECT_TRUE(watcher->scheduler().jobs().empty());
        EXPECT_TRUE(watcher->join_scheduler(10s));
        // Destroys the watcher before the local update client it points to goes out of scope.
        watcher.reset();
    }
}

// The setting 0 is raised to one minute for the job, while the timing info still reports the 0 as
// configured.
TEST_F(FileWatcherScheduleTest, IntervalBelowOneMinuteTimesCyclesOnceAMinute) {
    config->set("SETTINGS", "upload_interval_minutes", "0");
    build();
    watcher->start_watching();
    EXPECT_EQ(watcher->scheduler().next_run("upload"), now.load() + 1min);
    EXPECT_EQ(watcher->get_timing_info().interval_minutes, 0);
}

TEST_F(FileWatcherScheduleTest, SecondStartOnlyWarns) {
    build();
    LogCapture logs;
    watcher->start_watching();
    watcher->start_watching();
    EXPECT_TRUE(logs.has(log::Level::Warning, "File watcher already running"));
    EXPECT_EQ(logs.count(log::Level::Info, "File watcher started"), 1);
    // Two jobs, not four: the second start registers nothing again.
    EXPECT_EQ(watcher->scheduler().jobs().size(), 2u);
}

// The watcher is never started here; resetting the timer is enough to give the jobs their due
// times. With the upload and reset at hour 12, the daily check moves from hour 24 to hour 36, and
// the next upload to one minute after hour 12.
TEST_F(FileWatcherScheduleTest, ManualUploadAndResetPostponeTheUpdateCheckByAFullDay) {
    build();
    const auto start = now.load();
    watcher->reset_schedule_timer();
    EXPECT_EQ(watcher->scheduler().next_run("update_check"), start + 24h);

    now = start + 12h;
    const UploadCounts result = watcher->manual_upload();
    watcher->reset_schedule_timer();

    EXPECT_EQ(result.accepted, 1);
    EXPECT_EQ(watcher->scheduler().next_run("update_check"), start + 36h);
    EXPECT_EQ(watcher->scheduler().next_run("upload"), start + 12h + 1min);
    const TimingInfo timing = watcher->get_timing_info();
    EXPECT_EQ(timing.last_upload_time, clock_text(start + 12h));
    EXPECT_EQ(timing.next_upload_time, clock_text(start + 12h + 1min));
}

// A runner that returns an error and one that throws must look the same to the caller: nothing
// accepted, one failure, the same log line and no last upload time.
TEST_F(FileWatcherScheduleTest, AManualUploadThatAnErrorEndsReportsOneFailure) {
    const std::pair<const char*, FileWatcher::Runner> cases[] = {
        {"reported",
         [](const CycleRequest&) {
             CycleReport report;
             report.error = "disk gone";
             return report;
         }},
        {"raised", [](const CycleRequest&) -> CycleReport { throw OSError("disk gone"); }},
    };
    for (const auto& [name, runner] : cases) {
        SCOPED_TRACE(name);
        counted = runner;
        build();
        // Captured anew for each case, so the line logged by the first cannot satisfy the second.
        LogCapture logs;
        const UploadCounts result = watcher->manual_upload();
        EXPECT_EQ(result.accepted, 0);
        EXPECT_EQ(result.failed, 1);
        EXPECT_TRUE(logs.has(log::Level::Error, "Error in manual upload: disk gone"));
        EXPECT_FALSE(watcher->get_timing_info().last_upload_time);
    }
}

TEST_F(FileWatcherScheduleTest, TimedJobRunsTheRunnerAndSurvivesItsError) {
    build();
    LogCapture logs;
    watcher->start_watching();
    const auto start = now.load();
    // Makes the upload job due. The clock then stays at this minute, so the job, next due at
    // minute 2, runs exactly once.
    now = start + 1min;

    ASSERT_TRUE(test::wait_until(
        [&] { return logs.has(log::Level::Error, "Error in scheduled upload: disk gone"); }));
    // The log line does not prove that the timing has been reported too, so this waits for the
    // second entry; the first came from the start.
    ASSERT_TRUE(test::wait_until([&] { return timings().size() == 2; }));
    EXPECT_EQ(cycles, 1);
    const auto timed = timings();
    // Unlike a failed manual upload, a failed timed cycle does set the last upload time.
    EXPECT_EQ(timed[1].last_upload_time, clock_text(start + 1min));
    EXPECT_EQ(timed[1].next_upload_time, clock_text(start + 2min));
    EXPECT_EQ(watcher->scheduler().next_run("upload"), start + 2min);
    watcher->stop_watching();
    EXPECT_TRUE(watcher->join_scheduler(10s));
}

TEST_F(FileWatcherScheduleTest, SwitchingTheScheduleIsPersistedAndApplied) {
    build();
    watcher->start_watching();
    // Drops the report made by the start, leaving one for each of the two switches.
    host.timings.clear();

    watcher->set_schedule_enabled(false);
    EXPECT_EQ(job_names(), (std::vector<std::string>{"update_check"}));
    EXPECT_NE(read_file(config->user_config_file).find("schedule_enabled = False"),
              std::string::npos);
    EXPECT_FALSE(watcher->get_timing_info().next_upload_time);

    // Moved while the upload job is off, so no cycle falls due. Switching on at minute 5 must give
    // minute 6, which shows that the interval counts from the switch and not from the old due time
    // of minute 1.
    now = now.load() + 5min;
    watcher->set_schedule_enabled(true);
    EXPECT_EQ(job_names(), (std::vector<std::string>{"upload", "update_check"}));
    EXPECT_NE(read_file(config->user_config_file).find("schedule_enabled = True"),
              std::string::npos);
    EXPECT_EQ(watcher->scheduler().next_run("upload"), now.load() + 1min);

    const auto timed = timings();
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_FALSE(timed[0].next_upload_time);
    EXPECT_EQ(timed[1].next_upload_time, clock_text(now.load() + 1min));
}

// A check that finds nothing clears the pending notice, and an available update replaces it. An
// update judged not available, or a check that throws, leaves the old 1.2.5 in place. The status
// is written in all four cases.
TEST_F(FileWatcherScheduleTest, UpdateCheckOutcomes) {
    const UpdateInfo newer{"1.3.0", "https://downloads/setup-v1.3.0.exe"};
    struct Case {
        const char* name;
        std::function<std::optional<UpdateInfo>()> check;
        bool available;
        std::optional<std::string> pending_version;
        bool dialog;
        const char* log_line;
    };
    const Case cases[] = {
        {"none found", [] { return std::nullopt; }, true, std::nullopt, false,
         "No updates available"},
        {"newer found", [&] { return newer; }, true, "1.3.0", true,
         "Performing scheduled update check"},
        {"found, judged not available", [&] { return newer; }, false, "1.2.5", false,
         "Performing scheduled update check"},
        {"check fails",
         []() -> std::optional<UpdateInfo> { throw OSError("manifest unreachable"); }, true,
         "1.2.5", false, "Update check failed (OSError); the previous update notice is retained."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUpdateClient updates;
        updates.check = c.check;
        updates.available = c.available;
        // Restores the old notice, since the cases share one host and the previous one may have
        // cleared or replaced it.
        host.pending = UpdateInfo{"1.2.5", "https://downloads/old.exe"};
        host.dialogs.clear();
        host.status_writes = 0;
        build(&updates);
        LogCapture logs;

        watcher->check_for_updates();

        EXPECT_EQ(host.pending ? std::optional(host.pending->version) : std::nullopt,
                  c.pending_version);
        EXPECT_EQ(host.dialogs.size(), c.dialog ? 1u : 0u);
        // The dialog always throws, so the warning appears exactly when one was attempted; the new
        // notice must stay pending despite that.
        EXPECT_EQ(logs.has(log::Level::Warning, "Failed to show update dialog: no desktop"),
                  c.dialog);
        // The cases do not name a level, so the line may be logged as either information or a
        // warning.
        EXPECT_TRUE(logs.has(log::Level::Info, c.log_line) ||
                    logs.has(log::Level::Warning, c.log_line));
        EXPECT_GE(host.status_writes, 1);
        watcher.reset();
    }
}

// The 24-hour form pads the hour, as in 09:30, and the 12-hour form does not: 14:05 becomes 2:05
// PM. Hour 0 becomes 12 AM and hour 12 stays 12 PM.
TEST(FormatClockTime, LocaleForms) {
    struct Case {
        int hour;
        int minute;
        bool twenty_four_hour;
        const char* text;
    };
    const Case cases[] = {
        {14, 5, true, "14:05"},    {9, 30, true, "09:30"},     {14, 5, false, "2:05 PM"},
        {0, 7, false, "12:07 AM"}, {12, 0, false, "12:00 PM"}, {11, 59, false, "11:59 AM"},
    };
    const auto day = std::chrono::local_days{std::chrono::year{2024} / 5 / 14};
    for (const auto& c : cases) {
        // The 42 seconds must be cut off, not rounded: 11:59:42 still reads 11:59 AM.
        const LocalTime time = day + std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) +
                               std::chrono::seconds(42);
        EXPECT_EQ(format_clock_time(time, c.twenty_four_hour), c.text);
    }
}

}  // namespace
}  // namespace tarvel::core
