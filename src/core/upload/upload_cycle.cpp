#include "core/upload/upload_cycle.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/upload/accepted_journal.hpp"
#include "core/upload/batch_in_flight.hpp"
#include "core/upload/daily_reports.hpp"
#include "core/upload/folder_importer.hpp"
#include "core/upload/upload_folders.hpp"
#include "core/upload/upload_statistics.hpp"
#include "core/upload/working_folders.hpp"
#include "platforms/base/entry_kind.hpp"

namespace tarvel::core {

namespace fs = std::filesystem;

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

UploadCycle::UploadCycle(ConfigFact& config, UploadManager& uploader, TokenCheck check_token,
                         Clock clock, CycleObserver observer)
    : config_(config),
      uploader_(uploader),
      check_token_(std::move(check_token)),
      clock_(std::move(clock)),
      observer_(std::move(observer)),
      processor_(config, clock_),
      failed_files_(config, processor_, staging_lock_, clock_(), clock_),
      upload_directories_(get_upload_directories()) {
    log::info("Watching directories: {}", join_paths(upload_directories_));
}

std::vector<fs::path> UploadCycle::get_upload_directories() {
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

void UploadCycle::set_upload_directories(std::vector<fs::path> directories) {
    upload_directories_ = std::move(directories);
}

// A folder linked at the top of FTPS\Out or "Upload Folders" is never watched: each cycle
// says so, as for a watched folder refused as a link.
void UploadCycle::refuse_linked_folders() {
    for (const fs::path& parent : {ftps_folder(config_) / "Out", UploadFolders(config_).root()}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(parent, ec)) {
            if (path_text(entry.path().filename()).starts_with(".") ||
                platform::entry_kind(entry.path(), ec) != platform::EntryKind::Link ||
                !entry.is_directory(ec) ||
                std::find(upload_directories_.begin(), upload_directories_.end(), entry.path()) !=
                    upload_directories_.end()) {
                continue;
            }
            processor_.report_refused(refused_folder_text(
                entry.path(),
                fmt::format("{} is a symbolic link and is not followed", path_text(entry.path()))));
        }
    }
}

void UploadCycle::step(CycleStep point) const {
    if (observer_) {
        observer_(point);
    }
}

CycleReport UploadCycle::run(const CycleRequest& request) {
    CycleReport report;
    import_mapped_folders(request.cancel, report);
    recover_orphaned_temp_files();
    if (pre_upload_check(request.manual, report)) {
        try {
            stage_upload_and_place(request, report);
        } catch (const std::exception& e) {
            report.error = e.what();
        }
    }
    report.problems = processor_.take_reports();
    return report;
}

// Moves the mapped source folders' settled files into the upload tree, so that the cycle
// stages them. An importer that cannot work (its journal on a full disk) keeps no
// document of the upload folders from its way: the cycle goes on without the import.
void UploadCycle::import_mapped_folders(const CancelEvent* cancel, CycleReport& report) {
    FolderImporter importer(config_, clock_);
    try {
        importer.run(cancel);
        report.import_problems = importer.last_errors();
    } catch (const std::exception& e) {
        report.import_problems.push_back(fmt::format(
            "The mapped source folders could not be imported ({}); the documents already in "
            "the upload folders are uploaded all the same. Free space in the data folder {}.",
            e.what(), path_text(config_.user_config_file.parent_path())));
        log::error("{}", report.import_problems.back());
    }
}

// The backend must be reachable and the sign-in valid there before anything is staged.
bool UploadCycle::pre_upload_check(bool manual, CycleReport& report) {
    if (!check_token_) {
        log::warning("Auth app not available for pre-upload check");
        return false;
    }
    try {
        report.validation = check_token_();
    } catch (const std::exception& e) {
        log::error("Network error during pre-upload check: {}", e.what());
        if (manual) {
            console("Upload blocked - network error");
        }
        return false;
    }
    if (!report.validation->server_reachable) {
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
    if (!report.validation->token_valid) {
        log::warning("Upload cycle aborted - token invalid server-side");
        console(manual ? "Token invalid - reauthentication required"
                       : "Token invalid - skipping scheduled upload");
        return false;
    }
    return true;
}

void UploadCycle::stage_upload_and_place(const CycleRequest& request, CycleReport& report) {
    // A cancel that came during the checks: staging now would only fail every file.
    if (request.cancel != nullptr && request.cancel->is_set()) {
        log::info("Upload cycle cancelled before staging");
        return;
    }
    StagedFiles staged;
    {
        std::lock_guard lock(staging_lock_);
        refuse_linked_folders();
        staged = processor_.collect_ready_files(upload_directories_, request.manual);
    }
    if (staged.empty()) {
        log::info("Upload cycle: no files found");
        console(request.manual ? "Manual upload: no files found in any directory"
                               : "No files found for upload");
        return;
    }
    step(CycleStep::Staged);
    report.staged = staged.size();
    log::info("Upload cycle: staged {} files", staged.size());
    console(request.manual ? fmt::format("Manual upload: staged {} files:", staged.size())
                           : fmt::format("Staged {} files for upload:", staged.size()));
    for (const auto& file : staged) {
        console("  - " + path_text(file.filename()));
    }

    const BatchUploadResult result = upload(staged, request);
    report.accepted = static_cast<int>(std::count_if(
        result.accepted.begin(), result.accepted.end(),
        [](const fs::path& file) { return !is_companion(path_text(file.filename())); }));
    report.failed = static_cast<int>(result.failed.size());
    log::info("Cycle complete - Success: {}, Failed: {}", report.accepted, report.failed);
    console(
        fmt::format("Cycle complete - Success: {}, Failed: {}", report.accepted, report.failed));
    place(result, report);
}

// Each batch is noted in staging before its request goes out, and accepted files are
// marked there at once: whatever happens next (a crash, a full backup folder), recovery
// then knows which files a crash is owed to, and backs accepted files up instead of
// sending them again.
BatchUploadResult UploadCycle::upload(const StagedFiles& staged, const CycleRequest& request) {
    ProgressCallback report;
    if (request.progress) {
        report = [&progress = request.progress](const std::string& message, int current,
                                                int total) {
            progress(message, current, total);
            log::info("Upload progress: {} ({}/{})", message, current, total);
        };
    }
    // The note of the first batch forces the disk to take every name staging made.
    force_staging_records(staged.paths());
    BatchInFlight in_flight(processor_.get_temp_dir());
    BatchUploadResult result;
    try {
        result = uploader_.upload_files_batch(
            staged.paths(), report, request.read_timeout, request.cancel,
            {.sending =
                 [this, &in_flight](const std::vector<fs::path>& files) {
                     AcceptedJournal(processor_.get_temp_dir()).prepare(files);
                     in_flight.mark(files);
                 },
             .sent = [&in_flight] { in_flight.mark_sent(); },
             .accepted =
                 [this](const std::vector<fs::path>& accepted) {
                     processor_.mark_accepted(accepted);
                     step(CycleStep::MarkedAccepted);
                 }});
    } catch (...) {
        in_flight.clear();
        AcceptedJournal(processor_.get_temp_dir()).drop_prepared();
        throw;
    }
    in_flight.clear();
    AcceptedJournal(processor_.get_temp_dir()).drop_prepared();
    return result;
}

// The cycle's files are placed first (backup, requeue); the accounting around them is
// logged when it fails and never keeps a document from its place.
void UploadCycle::place(const BatchUploadResult& result, const CycleReport& report) {
    try {
        DailyReports(config_.user_config_file.parent_path())
            .record(result.accepted, report.failed, clock_());
    } catch (const std::exception& e) {
        log::warning("Daily upload history could not be recorded ({}).", error_kind(e));
    }
    processor_.backup_files(result.accepted);
    step(CycleStep::BackedUp);
    try {
        failed_files_.requeue_failed_files(result.failed);
    } catch (const std::exception& e) {
        log::error("Failed requeue process: {}", e.what());
    }
    step(CycleStep::Requeued);
    try {
        UploadStatistics(config_.get_base_path() / SYSTEM_DIR_NAME, clock_)
            .record(report.accepted, report.failed, static_cast<std::int64_t>(report.staged));
    } catch (const std::exception& e) {
        log::debug("Metrics update failed: {}", e.what());
    }
    try {
        const int removed = processor_.cleanup_old_backups();
        log::info("Backup cleanup complete. Removed {} old folders.", removed);
    } catch (const std::exception& e) {
        log::error("Backup cleanup failed: {}", e.what());
    }
}

nlohmann::ordered_json UploadCycle::get_status() {
    nlohmann::ordered_json status;
    status["directories"] = nlohmann::ordered_json::array();
    for (const auto& directory : upload_directories_) {
        status["directories"].push_back(path_text(directory));
    }
    status["pending_files"] = processor_.scan_pending_files(upload_directories_);
    status["file_list"] = nlohmann::ordered_json::array();
    return status;
}

int UploadCycle::retry_failed_uploads() {
    return failed_files_.retry_failed_uploads();
}

int UploadCycle::get_failed_files_count() {
    return failed_files_.get_failed_files_count();
}

void UploadCycle::recover_orphaned_temp_files() {
    failed_files_.recover_orphaned_temp_files();
}

}  // namespace tarvel::core
