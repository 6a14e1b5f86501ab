#pragma once
// One upload cycle of a client: the import from mapped source folders, recovery of
// files stranded in staging, the token check, staging, batch upload, the accepted marks, backup,
// requeue and the records (history, statistics, backup retention), in that order. A cycle calls
// nothing of its owner: it answers with a report, from which the owner publishes its state.
//
// Every document a cycle takes from a watched folder ends up accepted and backed up,
// in the unsupported tree, back in its source folder with the next retry marker, or
// in the quarantine; a failure in the bookkeeping around it (history, statistics,
// backup retention) is logged and never strands the cycle's documents.
//
// Not thread-safe: the owner runs cycles, recovery, retries and folder changes one at
// a time (recovery treats every file in staging as stranded).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.hpp"
#include "core/runtime/cancel_event.hpp"
#include "core/runtime/config.hpp"
#include "core/signin/auth_app.hpp"
#include "core/upload/failed_files.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/upload_manager.hpp"
#include "platforms/base/folder_tree.hpp"

namespace tarvel::core {

inline constexpr std::string_view DEFAULT_SOURCE_DIR = "Docs";

struct CycleRequest {
    // Takes files of any age; a timed cycle leaves files younger than the settle time.
    bool manual = false;
    // Given (message, current, total) during the upload; none for a timed cycle.
    ProgressCallback progress;
    std::optional<std::chrono::seconds> read_timeout;
    const CancelEvent* cancel = nullptr;
};

struct CycleReport {
    // What the import from the mapped source folders could not do, each a text that says
    // what to do.
    std::vector<std::string> import_problems;
    // Accepted documents (companions not counted) and failed files (companions counted).
    int accepted = 0;
    int failed = 0;
    // Staged files, companions counted.
    std::size_t staged = 0;
    // Problems with single files (staging, backup, reading), each a text that says what
    // to do.
    std::vector<std::string> problems;
    // The backend's answer to the token check; none when it was not asked or did not
    // answer.
    std::optional<Validation> validation;
    // What ended the cycle early (staging, upload or backup failed); its files then wait
    // in staging for the recovery of the next cycle.
    std::optional<std::string> error;
};

// The points of a cycle at which a document changes its place, for tests that end the
// process there.
enum class CycleStep { Staged, MarkedAccepted, BackedUp, Requeued };
using CycleObserver = std::function<void(CycleStep)>;
// Asks the backend whether it is reachable and the sign-in valid (AuthApp::validate_token).
using TokenCheck = std::function<Validation()>;

class UploadCycle {
  public:
    // Computes the watched folders (creating them and the catalogue's folders; catalogue
    // errors reach the caller). Files in staging that were last written well before now
    // are stranded. The settings and the uploader must outlive the cycle; without a token
    // check no cycle uploads anything.
    UploadCycle(ConfigFact& config, UploadManager& uploader, TokenCheck check_token,
                Clock clock = std::chrono::system_clock::now, CycleObserver observer = {});

    CycleReport run(const CycleRequest& request);

    // Requeues files left in staging by an interrupted cycle; a cycle does it first.
    void recover_orphaned_temp_files();
    int retry_failed_uploads();
    int get_failed_files_count();

    // The watched folders computed afresh from the settings and the catalogue.
    std::vector<std::filesystem::path> get_upload_directories();
    const std::vector<std::filesystem::path>& upload_directories() const {
        return upload_directories_;
    }
    void set_upload_directories(std::vector<std::filesystem::path> directories);
    // The folders that the last cycle's staging read, for the empty-folder cleanup after
    // it.
    std::vector<platform::FolderTree> take_last_pass() { return processor_.take_last_pass(); }
    // directories (texts), pending_files (ready documents) and an always empty file_list.
    nlohmann::ordered_json get_status();

  private:
    void import_mapped_folders(const CancelEvent* cancel, CycleReport& report);
    // False, with the reason logged (and shown for a manual run), when the cycle must not
    // upload now.
    bool pre_upload_check(bool manual, CycleReport& report);
    void stage_upload_and_place(const CycleRequest& request, CycleReport& report);
    BatchUploadResult upload(const StagedFiles& staged, const CycleRequest& request);
    void place(const BatchUploadResult& result, const CycleReport& report);
    void refuse_linked_folders();
    void step(CycleStep point) const;

    ConfigFact& config_;
    UploadManager& uploader_;
    TokenCheck check_token_;
    Clock clock_;
    CycleObserver observer_;
    FileProcessor processor_;
    // Held while files are collected and while recovery requeues stranded ones.
    std::mutex staging_lock_;
    FailedFiles failed_files_;
    std::vector<std::filesystem::path> upload_directories_;
};

}  // namespace tarvel::core
