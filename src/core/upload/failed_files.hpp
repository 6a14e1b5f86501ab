#pragma once
// What becomes of a file the backend did not accept: back to its source folder with
// the next retry marker, or into the quarantine below "System\Failed" after the fourth
// failure or for a reason that cannot heal; files stranded in staging by a crash go
// the same way, and an administrator can send quarantined files back once more.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/logging.hpp"
#include "core/upload/file_processor.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {

// A staged file is stranded when last written this long before the watcher started,
// or the second value before now: no cycle of this process is still working on it.
inline constexpr int STRANDED_GRACE_SECONDS = 60;
inline constexpr int STRANDED_MAX_AGE_SECONDS = 3600;
inline constexpr int QUARANTINE_RETRIES = 3;
inline constexpr std::string_view ORPHAN_RECOVERY_REASON =
    "Recovered orphaned file from Temp folder";

class FailedFiles {
  public:
    using FailedList = std::vector<std::pair<std::filesystem::path, std::string>>;

    // cycle_lock is the watcher's lock around staging; recovery holds it while it
    // requeues. app_start_time is when the watcher was made. The settings object and
    // the processor must outlive this object.
    FailedFiles(ConfigFact& config, FileProcessor& processor, std::mutex& cycle_lock,
                std::chrono::system_clock::time_point app_start_time,
                Clock clock = std::chrono::system_clock::now);

    // Each staged file with its failure reason goes back to its source folder with the
    // next retry marker or into quarantine. A companion shares its partner's fate.
    void requeue_failed_files(const FailedList& failed);
    // Requeues files left in the staging folder by an interrupted cycle.
    void recover_orphaned_temp_files();
    // Sends quarantined files of the last 10 days back as "retry3__<name>"; returns the
    // number of documents moved back.
    int retry_failed_uploads();
    // Quarantined documents (companions and records not counted).
    int get_failed_files_count();

  private:
    struct Verdict;

    std::filesystem::path base_path() const;
    std::filesystem::path quarantine_root() const;
    std::string category_of(const std::filesystem::path& staged);
    std::filesystem::path fallback_root(const std::string& category) const;
    std::optional<std::filesystem::path> folder_staged_from(const std::filesystem::path& staged,
                                                            const std::string& category);
    bool is_emptied_record(const std::filesystem::path& path) const;
    Verdict judge(const std::filesystem::path& staged, const std::string& reason);
    void pair_companions(std::vector<Verdict>& verdicts) const;
    std::string document_record_of(const Verdict& companion) const;
    bool quarantine(const Verdict& verdict);
    bool requeue(const Verdict& verdict);
    std::optional<platform::OpenFolder> move_back(const std::filesystem::path& from_root,
                                                  const std::filesystem::path& file,
                                                  const std::filesystem::path& destination);
    bool retry_one(const std::filesystem::path& record_path, LocalTime now);
    void remove_stray_records(const std::vector<std::filesystem::path>& records);
    std::optional<LocalTime> quarantine_day(const std::filesystem::path& record_path) const;
    void remove_empty_quarantine_dirs() const;

    ConfigFact& config_;
    FileProcessor& processor_;
    std::mutex& cycle_lock_;
    std::chrono::system_clock::time_point app_start_time_;
    Clock clock_;
};

}  // namespace tarvel::core
