#include "core/upload/file_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "platforms/base/environment.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {

using std::chrono::system_clock;

namespace {

// Lines for an administrator watching a console run; a service has them on the null
// device.
void console(std::string_view line) {
    fmt::print("{}\n", line);
    // Output to a pipe or file is block-buffered, so without the flush a line could stay unseen
    // until much later.
    std::fflush(stdout);
}

}  // namespace

// Flooring to days gives midnight, and the remainder is the time of day. Seconds are cut off, not
// rounded: 13:07:59 gives "13:07" or "1:07 PM".
std::string format_clock_time(LocalTime time, bool twenty_four_hour) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::minutes>(time - day));
    const int hours = static_cast<int>(clock.hours().count());
    const int minutes = static_cast<int>(clock.minutes().count());
    if (twenty_four_hour) {
        return fmt::format("{:02}:{:02}", hours, minutes);
    }
    // Hours 0 and 12 both leave remainder 0 and must show as 12: 00:05 gives "12:05 AM" and 12:05
    // gives "12:05 PM".
    const int twelve = hours % 12 == 0 ? 12 : hours % 12;
    return fmt::format("{}:{:02} {}", twelve, minutes, hours < 12 ? "AM" : "PM");
}

FileWatcher::FileWatcher(ConfigFact& config, Runner runner, MainApp& host,
                         UpdateClient* update_client, Clock clock)
    : interval_minutes(
          config.get_int("SETTINGS", "upload_interval_minutes", DEFAULT_INTERVAL_MINUTES)),
      schedule_enabled(config.get_bool("SETTINGS", "schedule_enabled", true)),
      config_(config),
      runner_(std::move(runner)),
      host_(host),
      update_client_(update_client),
      clock_(std::move(clock)),
      scheduler_(clock_) {
    log::info("File watcher initialized - Interval: {} minutes", interval_minutes.load());
}

// The stop request wakes the scheduler thread from its sleep. The jthread members then join as
// they are destroyed, the recovery thread first; its function takes no stop token, so destruction
// waits until a running recovery is done.
FileWatcher::~FileWatcher() {
    running_ = false;
    scheduler_thread_.request_stop();
}

// The settings layer does not bound the interval; a timer below one minute would
// start a cycle at every poll, so the timer never runs faster than once a minute.
std::chrono::minutes FileWatcher::upload_interval() const {
    return std::chrono::minutes(std::max(1, interval_minutes.load()));
}

// The clear prevents a second registration from adding duplicates. It removes the update check
// too, so that job is added again even when only the upload timer changed. The interval is read
// here once; a later change of interval_minutes has no effect on the timer until the jobs are
// registered again.
void FileWatcher::register_jobs() {
    scheduler_.clear();
    if (schedule_enabled) {
        scheduler_.every(upload_interval(), std::string(UPLOAD_JOB),
                         [this] { scheduled_upload(); });
    }
    scheduler_.every(UPDATE_CHECK_INTERVAL, std::string(UPDATE_CHECK_JOB),
                     [this] { check_for_updates(); });
}

// Sets only the time that is shown; the scheduler keeps its own due times. At 14:00 with an
// interval of 5 this stores 14:05, and with the schedule off there is no next time.
void FileWatcher::plan_next_upload(system_clock::time_point now) {
    std::lock_guard lock(state_mutex_);
    if (schedule_enabled) {
        next_upload_time_ = now + upload_interval();
    } else {
        next_upload_time_.reset();
    }
}

void FileWatcher::notify_timing() const {
    host_.timing_changed(get_timing_info());
}

void FileWatcher::start_watching() {
    if (running_) {
        log::warning("File watcher already running");
        return;
    }
    running_ = true;
    if (update_client_ != nullptr && update_client_->is_server_manifest()) {
        check_for_updates();
    }
    register_jobs();
    {
        std::lock_guard lock(state_mutex_);
        scheduler_ended_ = false;
    }
    scheduler_thread_ = std::jthread([this](std::stop_token stop) { scheduler_loop(stop); });
    plan_next_upload(clock_());
    notify_timing();
    log::info("File watcher started");
}

void FileWatcher::scheduler_loop(std::stop_token stop) {
    while (running_ && !stop.stop_requested()) {
        try {
            scheduler_.run_pending();
        } catch (const std::exception& e) {
            log::error("Scheduler loop error: {}", e.what());
        }
        std::unique_lock lock(state_mutex_);
        sleep_cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
    {
        std::lock_guard lock(state_mutex_);
        scheduler_ended_ = true;
    }
    thread_ended_cv_.notify_all();
}

// Returns without waiting for a job in progress; join_scheduler does the waiting. The recovery
// thread is not affected.
void FileWatcher::stop_watching() {
    running_ = false;
    scheduler_.clear();
    scheduler_thread_.request_stop();
    log::info("File watcher stopped");
}

bool FileWatcher::join_scheduler(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_mutex_);
    if (!thread_ended_cv_.wait_for(lock, limit, [this] { return scheduler_ended_; })) {
        return false;
    }
    lock.unlock();
    if (scheduler_thread_.joinable()) {
        scheduler_thread_.join();
    }
    return true;
}

void FileWatcher::reset_schedule_timer() {
    try {
        register_jobs();
        log::info("Auto-upload schedule timer reset");
        plan_next_upload(clock_());
        notify_timing();
    } catch (const std::exception& e) {
        log::debug("Schedule timer reset failed: {}", e.what());
    }
}

// The flag is set before the save, so the switch holds for this run even if the settings cannot be
// written. When the watcher is not running, start_watching registers the jobs by the flag later.
void FileWatcher::set_schedule_enabled(bool enabled) {
    schedule_enabled = enabled;
    try {
        config_.set("SETTINGS", "schedule_enabled", enabled ? "True" : "False");
        config_.save_config();
    } catch (const std::exception& e) {
        log::warning("Failed to save schedule_enabled to config: {}", e.what());
    }
    if (!running_) {
        return;
    }
    register_jobs();
    plan_next_upload(clock_());
    log::info("Upload schedule {}", enabled ? "enabled" : "disabled");
    notify_timing();
}

CycleReport FileWatcher::run(const CycleRequest& request) {
    try {
        return runner_(request);
    } catch (const std::exception& e) {
        CycleReport report;
        report.error = e.what();
        return report;
    }
}

void FileWatcher::scheduled_upload() {
    {
        std::lock_guard lock(state_mutex_);
        last_upload_time_ = clock_();
    }
    console(
        fmt::format("Checking for files to upload... (every {} minutes)", interval_minutes.load()));
    const CycleReport report = run({});
    if (report.error) {
        console(fmt::format("Error in scheduled upload: {}", *report.error));
        log::error("Error in scheduled upload: {}", *report.error);
    }
    plan_next_upload(clock_());
    notify_timing();
}

UploadCounts FileWatcher::manual_upload(const ProgressCallback& progress,
                                        std::optional<std::chrono::seconds> read_timeout,
                                        const CancelEvent* cancel) {
    console("Manual upload triggered - staging files...");
    const CycleReport report = run({true, progress, read_timeout, cancel});
    if (report.error) {
        console(fmt::format("Error in manual upload: {}", *report.error));
        log::error("Error in manual upload: {}", *report.error);
        return {0, 1};
    }
    const auto now = clock_();
    {
        std::lock_guard lock(state_mutex_);
        last_upload_time_ = now;
    }
    plan_next_upload(now);
    return {report.accepted, report.failed};
}

void FileWatcher::check_for_updates() {
    if (update_client_ == nullptr) {
        log::debug("Update client not available, skipping check");
        return;
    }
    try {
        log::info("Performing scheduled update check");
        const std::optional<UpdateInfo> found = update_client_->check_for_updates();
        update_client_->record_update_check();
        if (!found) {
            host_.set_pending_update(std::nullopt);
            host_.write_status();
            log::info("No updates available");
        } else if (update_client_->evaluate_update(*found).available) {
            host_.set_pending_update(found);
            try {
                host_.update_available(*found);
            } catch (const std::exception& e) {
                log::warning("Failed to show update dialog: {}", e.what());
            }
        }
    } catch (const std::exception& e) {
        log::warning("Update check failed ({}); the previous update notice is retained.",
                     error_kind(e));
    }
    host_.write_status();
}

// A time that was never set stays empty and is not formatted. Both times are read under one lock,
// after the locale lookup, which does not need it.
TimingInfo FileWatcher::get_timing_info() const {
    const bool twenty_four_hour = platform::locale_uses_24_hour_clock();
    const auto text = [&](const std::optional<system_clock::time_point>& time) {
        return time ? std::optional(format_clock_time(platform::to_local(*time), twenty_four_hour))
                    : std::nullopt;
    };
    std::lock_guard lock(state_mutex_);
    return {text(last_upload_time_), text(next_upload_time_), interval_minutes.load()};
}

}  // namespace tarvel::core
