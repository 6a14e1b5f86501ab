#include "core/upload/file_watcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/signin/auth_app.hpp"
#include "core/upload/batch_in_flight.hpp"
#include "core/upload/daily_reports.hpp"
#include "core/upload/upload_folders.hpp"
#include "core/upload/upload_statistics.hpp"
#include "core/upload/working_folders.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/environment.hpp"
#include "platforms/base/local_time.hpp"

namespace tarvel::core {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Lines for an administrator watching a console run; a service has them on the null
// device.
void console(std::string_view line) {
    fmt::print("{}\n", line);
    std::fflush(stdout);
}

std::vector<std::string> split_names(std::string_view list) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        names.push_back(trimmed(list.substr(start, end - start)));
        start = end + 1;
    }
    return names;
}

// Direct subfolders that are real folders (no symbolic links) and not hidden by a
// leading dot, in directory order.
std::vector<std::string> real_subfolders(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = path_text(entry.path().filename());
        if (platform::entry_kind(entry.path()) == platform::EntryKind::Folder &&
            !name.starts_with(".")) {
            names.push_back(name);
        }
    }
    return names;
}

// The folder root's "FTPS"; a base path that is itself that folder in another letter
// case is taken as it is, since on a case-sensitive file system a second "FTPS" beside
// it would be a different, unwatched folder.
fs::path ftps_folder(const ConfigFact& config) {
    fs::path base = config.get_base_path();
    if (base.filename().empty()) {
        base = base.parent_path();
    }
    if (lower_ascii(path_text(base.filename())) == "ftps") {
        return base;
    }
    return folder_root(config) / "FTPS";
}

std::string join_paths(const std::vector<fs::path>& paths) {
    std::string text;
    for (const auto& path : paths) {
        text += (text.empty() ? "" : ", ") + path_text(path);
    }
    return text;
}

}  // namespace

std::string format_clock_time(LocalTime time, bool twenty_four_hour) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::hh_mm_ss clock(std::chrono::floor<std::chrono::minutes>(time - day));
    const int hours = static_cast<int>(clock.hours().count());
    const int minutes = static_cast<int>(clock.minutes().count());
    if (twenty_four_hour) {
        return fmt::format("{:02}:{:02}", hours, minutes);
    }
    const int twelve = hours % 12 == 0 ? 12 : hours % 12;
    return fmt::format("{}:{:02} {}", twelve, minutes, hours < 12 ? "AM" : "PM");
}

FileWatcher::FileWatcher(ConfigFact& config, UploadManager& uploader, Clock clock)
    : interval_minutes(
          config.get_int("SETTINGS", "upload_interval_minutes", DEFAULT_INTERVAL_MINUTES)),
      schedule_enabled(config.get_bool("SETTINGS", "schedule_enabled", true)),
      cycle_entry([this](bool manual, const ProgressCallback& progress,
                         std::optional<std::chrono::seconds> read_timeout,
                         const CancelEvent* cancel) {
          return run_upload_cycle(manual, progress, read_timeout, cancel);
      }),
      recovery_entry([this] { recover_orphaned_temp_files(); }),
      config_(config),
      uploader_(uploader),
      clock_(std::move(clock)),
      app_start_time_(clock_()),
      processor_(config, clock_),
      failed_files_(config, processor_, cycle_lock_, app_start_time_, clock_),
      scheduler_(clock_) {
    failed_files_.refresh_menu_callback = [this] { refresh_menu(); };
    upload_directories_ = get_upload_directories();
    log::info("File watcher initialized - Interval: {} minutes", interval_minutes.load());
    log::info("Watching directories: {}", join_paths(upload_directories_));
}

FileWatcher::~FileWatcher() {
    running_ = false;
    scheduler_thread_.request_stop();
}

std::vector<fs::path> FileWatcher::get_upload_directories() {
    const fs::path out = ftps_folder(config_) / "Out";
    fs::create_directories(out);

    std::vector<std::string> names =
        split_names(config_.get("DIRECTORIES", "source_dirs", DEFAULT_SOURCE_DIR));
    for (auto& name : real_subfolders(out)) {
        if (std::find(names.begin(), names.end(), name) == names.end()) {
            names.push_back(std::move(name));
        }
    }
    std::vector<fs::path> directories;
    for (const auto& name : names) {
        if (!name.empty()) {
            fs::create_directories(out / utf8_path(name));
            directories.push_back(out / utf8_path(name));
        }
    }
    if (directories.empty()) {
        fs::create_directories(out / DEFAULT_SOURCE_DIR);
        directories.push_back(out / DEFAULT_SOURCE_DIR);
    }

    const UploadFolders catalogue(config_);
    catalogue.ensure();
    for (const auto& name : real_subfolders(catalogue.root())) {
        directories.push_back(catalogue.root() / utf8_path(name));
    }
    return directories;
}

// A folder linked at the top of FTPS\Out or "Upload Folders" is never watched: each cycle
// says so, as for a watched folder refused as a link.
void FileWatcher::refuse_linked_folders() {
    const auto watched = upload_directories();
    for (const fs::path& parent : {ftps_folder(config_) / "Out", UploadFolders(config_).root()}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(parent, ec)) {
            if (path_text(entry.path().filename()).starts_with(".") ||
                platform::entry_kind(entry.path(), ec) != platform::EntryKind::Link ||
                !entry.is_directory(ec) ||
                std::find(watched.begin(), watched.end(), entry.path()) != watched.end()) {
                continue;
            }
            processor_.report_refused(refused_folder_text(
                entry.path(),
                fmt::format("{} is a symbolic link and is not followed", path_text(entry.path()))));
        }
    }
}

std::vector<fs::path> FileWatcher::upload_directories() const {
    std::lock_guard lock(state_mutex_);
    return upload_directories_;
}

void FileWatcher::set_upload_directories(std::vector<fs::path> directories) {
    std::lock_guard lock(state_mutex_);
    upload_directories_ = std::move(directories);
}

// The settings layer does not bound the interval; a timer below one minute would
// start a cycle at every poll, so the timer never runs faster than once a minute.
std::chrono::minutes FileWatcher::upload_interval() const {
    return std::chrono::minutes(std::max(1, interval_minutes.load()));
}

void FileWatcher::register_jobs() {
    scheduler_.clear();
    if (schedule_enabled) {
        scheduler_.every(upload_interval(), std::string(UPLOAD_JOB),
                         [this] { scheduled_upload(); });
    }
    scheduler_.every(UPDATE_CHECK_INTERVAL, std::string(UPDATE_CHECK_JOB),
                     [this] { check_for_updates(); });
}

void FileWatcher::plan_next_upload(system_clock::time_point now) {
    std::lock_guard lock(state_mutex_);
    if (schedule_enabled) {
        next_upload_time_ = now + upload_interval();
    } else {
        next_upload_time_.reset();
    }
}

void FileWatcher::notify_timing() const {
    if (!on_timing_changed) {
        return;
    }
    try {
        on_timing_changed(get_timing_info());
    } catch (const std::exception& e) {
        log::debug("Timing notification failed: {}", e.what());
    }
}

void FileWatcher::start_watching() {
    if (running_) {
        log::warning("File watcher already running");
        return;
    }
    running_ = true;
    if (update_client != nullptr && update_client->is_server_manifest()) {
        check_for_updates();
    }
    register_jobs();
    {
        std::lock_guard lock(thread_mutex_);
        scheduler_ended_ = false;
    }
    scheduler_thread_ = std::jthread([this](std::stop_token stop) { scheduler_loop(stop); });
    plan_next_upload(clock_());
    notify_timing();
    log::info("File watcher started");
    recovery_thread_ = std::jthread([this] {
        try {
            recovery_entry();
        } catch (const std::exception& e) {
            log::error("Error during orphaned temp file recovery: {}", e.what());
        }
    });
}

void FileWatcher::scheduler_loop(std::stop_token stop) {
    while (running_ && !stop.stop_requested()) {
        try {
            scheduler_.run_pending();
        } catch (const std::exception& e) {
            log::error("Scheduler loop error: {}", e.what());
        }
        std::unique_lock lock(sleep_mutex_);
        sleep_cv_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
    }
    {
        std::lock_guard lock(thread_mutex_);
        scheduler_ended_ = true;
    }
    thread_ended_cv_.notify_all();
}

void FileWatcher::stop_watching() {
    running_ = false;
    scheduler_.clear();
    scheduler_thread_.request_stop();
    log::info("File watcher stopped");
}

bool FileWatcher::join_scheduler(std::chrono::milliseconds limit) {
    std::unique_lock lock(thread_mutex_);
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

void FileWatcher::scheduled_upload() {
    {
        std::lock_guard lock(state_mutex_);
        last_upload_time_ = clock_();
    }
    console(
        fmt::format("Checking for files to upload... (every {} minutes)", interval_minutes.load()));
    try {
        cycle_entry(false, {}, std::nullopt, nullptr);
    } catch (const std::exception& e) {
        console(fmt::format("Error in scheduled upload: {}", e.what()));
        log::error("Error in scheduled upload: {}", e.what());
    }
    plan_next_upload(clock_());
    notify_timing();
}

UploadCounts FileWatcher::manual_upload(const ProgressCallback& progress,
                                        std::optional<std::chrono::seconds> read_timeout,
                                        const CancelEvent* cancel) {
    console("Manual upload triggered - staging files...");
    try {
        const UploadCounts result = cycle_entry(true, progress, read_timeout, cancel);
        const auto now = clock_();
        {
            std::lock_guard lock(state_mutex_);
            last_upload_time_ = now;
        }
        plan_next_upload(now);
        return result;
    } catch (const std::exception& e) {
        console(fmt::format("Error in manual upload: {}", e.what()));
        log::error("Error in manual upload: {}", e.what());
        return {0, 1};
    }
}

// The backend must be reachable and the sign-in valid there before anything is staged.
bool FileWatcher::pre_upload_check(bool manual) {
    if (auth_app == nullptr) {
        log::warning("Auth app not available for pre-upload check");
        return false;
    }
    Validation validation;
    try {
        validation = auth_app->validation ? auth_app->validation() : auth_app->validate_token();
    } catch (const std::exception& e) {
        log::error("Network error during pre-upload check: {}", e.what());
        if (manual) {
            console("Upload blocked - network error");
        }
        return false;
    }
    if (!validation.server_reachable) {
        log::warning("Upload cycle aborted - server unreachable or network error");
        if (manual) {
            console("Upload blocked - server unreachable or network issue");
        }
        return false;
    }
    if (config_.get("AUTH", "oauth_token").empty()) {
        log::info("Upload cycle skipped - no OAuth token present");
        if (manual) {
            console("Upload skipped - authentication required");
        }
        return false;
    }
    if (!validation.token_valid) {
        log::warning("Upload cycle aborted - token invalid server-side");
        console(manual ? "Token invalid - reauthentication required"
                       : "Token invalid - skipping scheduled upload");
        return false;
    }
    return true;
}

UploadCounts FileWatcher::run_upload_cycle(bool manual, const ProgressCallback& progress,
                                           std::optional<std::chrono::seconds> read_timeout,
                                           const CancelEvent* cancel) {
    recovery_entry();
    if (!pre_upload_check(manual)) {
        return {};
    }

    // A cancel that came during the checks: staging now would only fail every file.
    if (cancel != nullptr && cancel->is_set()) {
        log::info("Upload cycle cancelled before staging");
        return {};
    }
    StagedFiles staged;
    {
        std::lock_guard lock(cycle_lock_);
        refuse_linked_folders();
        staged = processor_.collect_ready_files(upload_directories(), manual);
    }
    if (staged.empty()) {
        log::info("Upload cycle: no files found");
        console(manual ? "Manual upload: no files found in any directory"
                       : "No files found for upload");
        return {};
    }
    log::info("Upload cycle: staged {} files", staged.size());
    console(manual ? fmt::format("Manual upload: staged {} files:", staged.size())
                   : fmt::format("Staged {} files for upload:", staged.size()));
    for (const auto& file : staged) {
        console("  - " + path_text(file.filename()));
    }

    ProgressCallback report;
    if (progress) {
        report = [&progress](const std::string& message, int current, int total) {
            progress(message, current, total);
            log::info("Upload progress: {} ({}/{})", message, current, total);
        };
    }
    // Each batch is noted in staging before its request goes out, and accepted files are
    // marked there at once: whatever happens next (a crash, a full backup folder),
    // recovery then knows which files a crash is owed to, and backs accepted files up
    // instead of sending them again.
    BatchInFlight in_flight(processor_.get_temp_dir());
    BatchUploadResult result;
    try {
        result = uploader_.upload_files_batch(
            staged.paths(), report, read_timeout, cancel,
            {.sending = [&in_flight](const std::vector<fs::path>& files) { in_flight.mark(files); },
             .sent = [&in_flight] { in_flight.mark_sent(); },
             .accepted =
                 [this](const std::vector<fs::path>& accepted) {
                     processor_.mark_accepted(accepted);
                 }});
    } catch (...) {
        in_flight.clear();
        throw;
    }
    in_flight.clear();
    const int documents = static_cast<int>(std::count_if(
        result.accepted.begin(), result.accepted.end(),
        [](const fs::path& file) { return !is_companion(path_text(file.filename())); }));
    const int failed = static_cast<int>(result.failed.size());
    log::info("Cycle complete - Success: {}, Failed: {}", documents, failed);
    console(fmt::format("Cycle complete - Success: {}, Failed: {}", documents, failed));

    record_cycle(result, documents, failed, staged.size());
    return {documents, failed};
}

// The cycle's files are placed first (backup, requeue); the accounting around them
// is logged when it fails and never keeps a document from its place.
void FileWatcher::record_cycle(const BatchUploadResult& result, int documents, int failed,
                               std::size_t staged) {
    try {
        DailyReports(config_.user_config_file.parent_path())
            .record(result.accepted, failed, clock_());
    } catch (const std::exception& e) {
        log::warning("Daily upload history could not be recorded ({}).", error_kind(e));
    }
    processor_.backup_files(result.accepted);
    try {
        failed_files_.requeue_failed_files(result.failed);
    } catch (const std::exception& e) {
        log::error("Failed requeue process: {}", e.what());
    }
    try {
        UploadStatistics(config_.get_base_path() / SYSTEM_DIR_NAME, clock_)
            .record(documents, failed, static_cast<std::int64_t>(staged));
    } catch (const std::exception& e) {
        log::debug("Metrics update failed: {}", e.what());
    }
    try {
        const int removed = processor_.cleanup_old_backups();
        log::info("Backup cleanup complete. Removed {} old folders.", removed);
    } catch (const std::exception& e) {
        log::error("Backup cleanup failed: {}", e.what());
    }
    if (failed > 0) {
        refresh_menu();
    }
}

void FileWatcher::refresh_menu() const {
    if (!refresh_menu_callback) {
        return;
    }
    try {
        refresh_menu_callback();
    } catch (const std::exception& e) {
        log::debug("Menu refresh failed: {}", e.what());
    }
}

void FileWatcher::check_for_updates() {
    if (update_client == nullptr) {
        log::debug("Update client not available, skipping check");
        return;
    }
    try {
        log::info("Performing scheduled update check");
        const std::optional<UpdateInfo> found = update_client->check_for_updates();
        update_client->record_update_check();
        if (!found) {
            if (main_app != nullptr) {
                main_app->set_pending_update(std::nullopt);
                main_app->write_status();
            }
            log::info("No updates available");
        } else if (update_client->evaluate_update(*found).available) {
            if (main_app != nullptr) {
                main_app->set_pending_update(found);
            }
            if (show_update_dialog_callback) {
                try {
                    show_update_dialog_callback(*found);
                } catch (const std::exception& e) {
                    log::warning("Failed to show update dialog: {}", e.what());
                }
            }
        }
    } catch (const std::exception& e) {
        log::warning("Update check failed ({}); the previous update notice is retained.",
                     error_kind(e));
    }
    if (main_app != nullptr) {
        main_app->write_status();
    }
}

TimingInfo FileWatcher::get_timing_info() const {
    const bool twenty_four_hour = platform::locale_uses_24_hour_clock();
    const auto text = [&](const std::optional<system_clock::time_point>& time) {
        return time ? std::optional(format_clock_time(platform::to_local(*time), twenty_four_hour))
                    : std::nullopt;
    };
    std::lock_guard lock(state_mutex_);
    return {text(last_upload_time_), text(next_upload_time_), interval_minutes.load()};
}

nlohmann::ordered_json FileWatcher::get_status() {
    const auto directories = upload_directories();
    nlohmann::ordered_json status;
    status["running"] = running_.load();
    status["interval_minutes"] = interval_minutes.load();
    status["directories"] = nlohmann::ordered_json::array();
    for (const auto& directory : directories) {
        status["directories"].push_back(path_text(directory));
    }
    status["pending_files"] = processor_.scan_pending_files(directories);
    status["file_list"] = nlohmann::ordered_json::array();
    return status;
}

std::vector<std::string> FileWatcher::take_problems() {
    return processor_.take_reports();
}

int FileWatcher::retry_failed_uploads() {
    return failed_files_.retry_failed_uploads();
}

int FileWatcher::get_failed_files_count() {
    return failed_files_.get_failed_files_count();
}

void FileWatcher::recover_orphaned_temp_files() {
    failed_files_.recover_orphaned_temp_files();
}

}  // namespace tarvel::core
