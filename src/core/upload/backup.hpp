#pragma once
// Accepted files move from staging into dated backups, each file in a folder of its own
// with its backup record; backup days past the retention are removed. The backup is
// the only place where the system deletes a document: a whole day past its retention.
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "core/runtime/config.hpp"
#include "core/upload/problem_reports.hpp"

namespace tarvel::core {

// The watched folder a staged file came from: the first folder below the staging
// folder temp; the parent folder's name for a file directly in it or outside it.
std::string category_of(const std::filesystem::path& temp,
                        const std::filesystem::path& staged_file);

class Backup {
  public:
    // Reads the retention and the backup folder's name once; temp_dir is the staging
    // folder. The settings object and the reports must outlive the backup.
    Backup(ConfigFact& config, Clock clock, std::filesystem::path temp_dir,
           ProblemReports& reports);

    // Moves accepted staged files into today's backup folder with their records; a file
    // whose backup fails stays in staging and is reported, its accepted mark forced to
    // disk. The staging folders that the files left are pruned once the last file has
    // moved, and the journal of accepted files is cleared. on_backed_up, where set, is
    // called after a file has moved and before its staging record goes. Throws when the
    // backup folder cannot be made.
    void backup_files(const std::vector<std::filesystem::path>& staged_files,
                      const std::function<void(const std::filesystem::path&)>& on_backed_up);
    // Removes backup day folders past the retention; returns how many.
    int cleanup_old_backups();
    // The backup folder's path.
    std::filesystem::path root_path() const;
    // The backup record of each staged file the last backup_files moved.
    const std::map<std::filesystem::path, std::filesystem::path>& last_backups() const {
        return last_backups_;
    }
    // "<name before its first dot>_<HH-MM-SS>_<microseconds>" in local time now.
    std::string make_perfile_folder_name(std::string_view file_name) const;

  private:
    // The folders of one backup call, held for the files that share them.
    struct Folders;

    bool backup_one(Folders& folders, const std::filesystem::path& staged,
                    const std::function<void(const std::filesystem::path&)>& on_backed_up);
    std::string backup_failure(const std::filesystem::path& staged, std::string_view error);

    ConfigFact& config_;
    Clock clock_;
    std::filesystem::path temp_dir_;
    ProblemReports& reports_;
    int days_to_keep_backup_;
    std::string backup_dir_name_;
    std::map<std::filesystem::path, std::filesystem::path> last_backups_;
};

}  // namespace tarvel::core
