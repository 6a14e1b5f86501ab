#pragma once
// Drives the upload engine of one client: works out the watched folders, runs the
// timer of upload cycles and daily update checks in a thread of its own, and runs
// the cycle itself. Folders are scanned at every cycle; no change notifications.
//
// Every document a cycle takes from a watched folder ends up accepted and backed up,
// in the unsupported tree, back in its source folder with the next retry marker, or
// in the quarantine; a failure in the bookkeeping around it (history, statistics,
// backup retention) is logged and never strands the cycle's documents.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "core/runtime/cancel_event.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/notifications.hpp"
#include "core/upload/failed_files.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/scheduler.hpp"
#include "core/upload/update_client.hpp"
#include "core/upload/upload_manager.hpp"

namespace tarvel::core {

class AuthApp;

inline constexpr std::string_view UPLOAD_JOB = "upload";
inline constexpr std::string_view UPDATE_CHECK_JOB = "update_check";
inline constexpr int DEFAULT_INTERVAL_MINUTES = 5;
inline constexpr std::string_view DEFAULT_SOURCE_DIR = "Docs";

// What the watcher asks of its host during update checks.
class MainApp {
  public:
    virtual ~MainApp() = default;
    // The update waiting to be installed; none clears it.
    virtual void set_pending_update(std::optional<UpdateInfo> update) = 0;
    virtual void write_status() = 0;
};

// The timing shown to administrators: times of day in the locale's clock form.
struct TimingInfo {
    std::optional<std::string> last_upload_time;
    std::optional<std::string> next_upload_time;
    int interval_minutes = 0;
    bool operator==(const TimingInfo&) const = default;
};

// "HH:MM" for a 24-hour locale, else "h:MM AM" / "h:MM PM".
std::string format_clock_time(LocalTime time, bool twenty_four_hour);

class FileWatcher {
  public:
    using CycleEntry = std::function<UploadCounts(bool manual, const ProgressCallback& progress,
                                                  std::optional<std::chrono::seconds> read_timeout,
                                                  const CancelEvent* cancel)>;

    // Reads the schedule, computes the watched folders (creating them and the
    // catalogue's folders; catalogue errors reach the caller). The settings object
    // and the uploader must outlive the watcher.
    FileWatcher(ConfigFact& config, UploadManager& uploader,
                Clock clock = std::chrono::system_clock::now);
    // Stops the threads and waits for them.
    ~FileWatcher();
    FileWatcher(const FileWatcher&) = delete;
    FileWatcher& operator=(const FileWatcher&) = delete;

    // Registers the jobs, checks for updates at once, starts the scheduler thread and
    // a one-shot recovery thread.
    void start_watching();
    // Clears the jobs and lets the scheduler thread end after its current job.
    void stop_watching();
    // True once the scheduler thread has ended, waiting up to the limit for it.
    bool join_scheduler(std::chrono::milliseconds limit);
    // Re-registers both jobs counting from now.
    void reset_schedule_timer();
    // Stores the flag in user.ini and applies it to the running timer.
    void set_schedule_enabled(bool enabled);

    // (accepted documents, failed files). Errors of staging, upload and backup end
    // the cycle and reach the caller; the files then wait in staging for recovery.
    UploadCounts run_upload_cycle(bool manual = false, const ProgressCallback& progress = {},
                                  std::optional<std::chrono::seconds> read_timeout = {},
                                  const CancelEvent* cancel = nullptr);
    // A cycle through the cycle entry that takes files of any age; (0, 1) on an error.
    UploadCounts manual_upload(const ProgressCallback& progress = {},
                               std::optional<std::chrono::seconds> read_timeout = {},
                               const CancelEvent* cancel = nullptr);
    // The update check of the start, the daily job and the host's request.
    void check_for_updates();

    TimingInfo get_timing_info() const;
    // running, interval_minutes, directories, pending_files, file_list (always empty).
    nlohmann::ordered_json get_status();

    // The folders that the last cycle's staging read, for the empty-folder cleanup
    // after it (FileProcessor::take_last_pass).
    std::vector<platform::FolderTree> take_last_pass() { return processor_.take_last_pass(); }
    // The problems with single files met since the last call (staging, backup, reading),
    // each a text that says what to do.
    std::vector<std::string> take_problems();

    int retry_failed_uploads();
    int get_failed_files_count();
    void recover_orphaned_temp_files();

    // The watched folders computed afresh from the settings and the catalogue.
    std::vector<std::filesystem::path> get_upload_directories();
    std::vector<std::filesystem::path> upload_directories() const;
    void set_upload_directories(std::vector<std::filesystem::path> directories);

    bool running() const { return running_; }
    std::chrono::system_clock::time_point app_start_time() const { return app_start_time_; }
    const Scheduler& scheduler() const { return scheduler_; }

    // Set by the host before start_watching; the host may change both later and then
    // calls reset_schedule_timer.
    std::atomic<int> interval_minutes;
    std::atomic<bool> schedule_enabled;

    // Hooks, absent until the host sets them.
    // Validates the token before every cycle, through its `validation` when set.
    AuthApp* auth_app = nullptr;
    UpdateClient* update_client = nullptr;
    MainApp* main_app = nullptr;
    std::function<void(const UpdateInfo&)> show_update_dialog_callback;
    // After a cycle with a failed file and after every manual retry.
    std::function<void()> refresh_menu_callback;
    // After start, each timed cycle, each timer reset and each schedule switch.
    std::function<void(const TimingInfo&)> on_timing_changed;
    // Kept for the host; this edition's watcher never calls them.
    std::function<void()> on_auth_required;
    BaseNotificationService* notifier = nullptr;

    // Every cycle (timed and manual) and every recovery goes through these, so the
    // host can wrap them with its own lock and state; they default to the plain
    // operations.
    CycleEntry cycle_entry;
    std::function<void()> recovery_entry;

  private:
    void register_jobs();
    // False, with the reason logged (and shown for a manual run), when the cycle must not
    // upload now.
    bool pre_upload_check(bool manual);
    std::chrono::minutes upload_interval() const;
    void plan_next_upload(std::chrono::system_clock::time_point now);
    void notify_timing() const;
    void scheduled_upload();
    void refresh_menu() const;
    void refuse_linked_folders();
    void record_cycle(const BatchUploadResult& result, int documents, int failed,
                      std::size_t staged);
    void scheduler_loop(std::stop_token stop);

    ConfigFact& config_;
    UploadManager& uploader_;
    Clock clock_;
    std::chrono::system_clock::time_point app_start_time_;
    FileProcessor processor_;
    std::mutex cycle_lock_;
    FailedFiles failed_files_;
    Scheduler scheduler_;
    std::atomic<bool> running_{false};

    mutable std::mutex state_mutex_;
    std::vector<std::filesystem::path> upload_directories_;
    std::optional<std::chrono::system_clock::time_point> last_upload_time_;
    std::optional<std::chrono::system_clock::time_point> next_upload_time_;

    std::mutex sleep_mutex_;
    std::condition_variable_any sleep_cv_;
    std::mutex thread_mutex_;
    std::condition_variable thread_ended_cv_;
    bool scheduler_ended_ = true;
    // Last, so they stop before anything they use goes.
    std::jthread scheduler_thread_;
    std::jthread recovery_thread_;
};

}  // namespace tarvel::core
