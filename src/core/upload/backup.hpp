#pragma once
// Accepted files move from staging into dated backups, each file in a folder of its own
// with its backup record; backup days past the retention are removed. The backup is
// the only place where the system deletes a document: a whole day past its retention.
//
// The records of a group of files reach the disk with one flush: a note of the group in
// the backup root, forced to disk first, names each file's folder and the hidden
// temporary name of its record; the records are written under those names, one flush of
// the backup's file system makes them whole on disk, and only then do the files move in
// and the records take their names. After a crash or a power cut, finish_interrupted
// gives each file that reached its folder its record and removes the folders and
// temporaries of files that are still staged.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "core/runtime/config.hpp"
#include "core/upload/problem_reports.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {

// The note of the group of backups under way, hidden in the backup root.
inline constexpr std::string_view BACKUP_GROUP_NOTE = ".backup-group.json";
// At most this many files share one flush, and the folders held for them stay this few.
inline constexpr std::size_t BACKUP_GROUP_FILES = 1000;
inline constexpr std::size_t BACKUP_GROUP_FOLDERS = 64;

// The watched folder a staged file came from: the first folder below the staging
// folder temp; the parent folder's name for a file directly in it or outside it.
std::string category_of(const std::filesystem::path& temp,
                        const std::filesystem::path& staged_file);

class Backup {
  public:
    using Hook = std::function<void(const std::filesystem::path&)>;

    // Reads the retention and the backup folder's name once; temp_dir is the staging
    // folder. The settings object and the reports must outlive the backup.
    Backup(ConfigFact& config, Clock clock, std::filesystem::path temp_dir,
           ProblemReports& reports);

    // Moves accepted staged files into today's backup folder with their records; a file
    // whose backup fails stays in staging and is reported, its accepted mark forced to
    // disk. The staging folders that the files left are pruned once the last file has
    // moved, and the journal of accepted files is cleared. on_backed_up, where set, is
    // called after a file has moved and before its staging record goes. Finishes an
    // interrupted group first. Throws when the backup folder cannot be made.
    void backup_files(const std::vector<std::filesystem::path>& staged_files,
                      const Hook& on_backed_up);
    // Finishes the group of backups that a crash or a power cut interrupted, if any: a
    // file that reached its backup folder gets its record, forced to disk; the folder of
    // a file that is still staged goes again. Failures are logged, and the note stays
    // for the next try.
    void finish_interrupted();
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
    class HeldFolders;
    // The folders of one backup call.
    struct Folders;
    // One accepted file on its way into the backup.
    struct Entry;
    // The files of one flush.
    struct Group;

    void back_up(Folders& folders, Group& group, std::vector<std::filesystem::path>& kept,
                 const Hook& on_backed_up);
    bool prepare(Folders& folders, Group& group, const std::filesystem::path& staged);
    bool publish(const Entry& entry, const Hook& on_backed_up);
    std::string note_text(const Folders& folders, const std::vector<Entry>& entries) const;
    void give_up(const std::vector<Entry>& entries, std::string_view error,
                 std::vector<std::filesystem::path>& kept);
    bool write_temporary(const Entry& entry);
    // Removes what write_temporary made for the entry: its temporary and its folder.
    void discard(const Entry& entry);
    bool finish_one(const platform::OpenFolder& root, const nlohmann::ordered_json& file);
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
