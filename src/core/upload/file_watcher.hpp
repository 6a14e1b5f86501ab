#pragma once
// Times the upload engine of one client: a timer, in a thread of its own, starts an
// upload cycle every few minutes and an update check once a day. The cycles themselves
// are the host's, reached through the one runner given at construction, so that the
// host serialises them with everything else that touches the upload tree.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "common/clock.hpp"
#include "core/runtime/cancel_event.hpp"
#include "core/runtime/config.hpp"
#include "core/upload/scheduler.hpp"
#include "core/upload/update_client.hpp"
#include "core/upload/upload_cycle.hpp"
#include "core/upload/upload_manager.hpp"

namespace tarvel::core {

inline constexpr std::string_view UPLOAD_JOB = "upload";
inline constexpr std::string_view UPDATE_CHECK_JOB = "update_check";
inline constexpr int DEFAULT_INTERVAL_MINUTES = 5;

// The timing shown to administrators: times of day in the locale's clock form.
struct TimingInfo {
    std::optional<std::string> last_upload_time;
    std::optional<std::string> next_upload_time;
    int interval_minutes = 0;
    bool operator==(const TimingInfo&) const = default;
};

// "HH:MM" for a 24-hour locale, else "h:MM AM" / "h:MM PM".
std::string format_clock_time(LocalTime time, bool twenty_four_hour);

// What the watcher tells its host: the outcome of update checks and every change of
// the timing.
class MainApp {
  public:
    virtual ~MainApp() = default;
    // The update waiting to be installed; none clears it.
    virtual void set_pending_update(std::optional<UpdateInfo> update) = 0;
    // A check found an update that is available to this installation.
    virtual void update_available(const UpdateInfo& update) = 0;
    // After each update check; never fails.
    virtual void write_status() = 0;
    // After start, each timed cycle, each timer reset and each schedule switch; never
    // fails.
    virtual void timing_changed(const TimingInfo& timing) = 0;
};

class FileWatcher {
  public:
    // Runs one whole cycle; the errors that end it come back in the report.
    using Runner = std::function<CycleReport(const CycleRequest& request)>;

    // Reads the schedule. The settings object, the host and the update client (none:
    // no update checks) must outlive the watcher.
    FileWatcher(ConfigFact& config, Runner runner, MainApp& host,
                UpdateClient* update_client = nullptr,
                Clock clock = std::chrono::system_clock::now);
    // Stops the thread and waits for it.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Registers the jobs, checks for updates at once and starts the scheduler thread.
    void start_watching();
    // Clears the jobs and lets the scheduler thread end after its current job.
    void stop_watching();
    // True once the scheduler thread has ended, waiting up to the limit for it.
    bool join_scheduler(std::chrono::milliseconds limit);
    // Re-registers both jobs counting from now.
    void reset_schedule_timer();
    // Stores the flag in user.ini and applies it to the running timer.
    void set_schedule_enabled(bool enabled);

    // A cycle through the runner that takes files of any age; (0, 1) when an error ended
    // it.
    UploadCounts manual_upload(const ProgressCallback& progress = {},
                               std::optional<std::chrono::seconds> read_timeout = {},
                               const CancelEvent* cancel = nullptr);
    // The update check of the start, the daily job and the host's request.
    void check_for_updates();

    TimingInfo get_timing_info() const;

    bool running() const { return running_; }
    const Scheduler& scheduler() const { return scheduler_; }

    // Read from the settings at construction; the host may change both later and then
    // calls reset_schedule_timer.
    std::atomic<int> interval_minutes;
    std::atomic<bool> schedule_enabled;

  private:
    void register_jobs();
    std::chrono::minutes upload_interval() const;
    void plan_next_upload(std::chrono::system_clock::time_point now);
    void notify_timing() const;
    // The runner's report, or one that carries the runner's own error.
    CycleReport run(const CycleRequest& request);
    void scheduled_upload();
    void scheduler_loop(std::stop_token stop);

    ConfigFact& config_;
    Runner runner_;
    MainApp& host_;
    UpdateClient* update_client_;
    Clock clock_;
    Scheduler scheduler_;
    std::atomic<bool> running_{false};

    // Guards the timing and the scheduler thread's state.
    mutable std::mutex state_mutex_;
    std::optional<std::chrono::system_clock::time_point> last_upload_time_;
    std::optional<std::chrono::system_clock::time_point> next_upload_time_;
    std::condition_variable_any sleep_cv_;
    std::condition_variable thread_ended_cv_;
    bool scheduler_ended_ = true;
    // Last, so that it stops before anything it uses goes.
    std::jthread scheduler_thread_;
};

}  // namespace tarvel::core
