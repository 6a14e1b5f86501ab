#pragma once
// The file side of an upload cycle for one client: ready files from the watched
// folders into the staging folder, files that can never be uploaded into the
// "Unsupported Files" tree, accepted files into dated backups, and backup retention.
// Every file that leaves a watched folder lands in exactly one place; nothing here
// deletes a document except backup days past their retention.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/clock.hpp"
#include "common/local_time.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/logging.hpp"
#include "core/upload/backup.hpp"
#include "core/upload/pending_companions.hpp"
#include "core/upload/problem_reports.hpp"
#include "core/upload/staged_files.hpp"
#include "core/upload/staging_record.hpp"
#include "platforms/base/folder_tree.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {

// A file modified more recently than this may still be being written.
inline constexpr int AGE_DELAY_SECONDS = 60;
// A manual pass takes a younger file only when its size and modification time stay
// unchanged for this long.
inline constexpr std::chrono::milliseconds SETTLE_TIME{2000};
// A file whose lock test failed is tested again at the next pass, then after a minute,
// and after twice as long each time it fails again, up to this.
inline constexpr std::chrono::seconds LOCK_RETRY_FIRST{60};
inline constexpr std::chrono::seconds LOCK_RETRY_LONGEST{300};
// At least this often a pass reads every folder again, whatever the change notices and
// the folders' times said: what a share changed without either is found then.
inline constexpr std::chrono::hours FULL_PASS_INTERVAL{6};
// Moves a file by rename, else by copy-and-delete; never replaces an existing target.
// The copy keeps the modification time and is checked for size and forced to disk
// before the source goes, so a failure (a full disk) leaves the source in place and
// no partial copy behind. Throws on failure.
void move_file(const std::filesystem::path& source, const std::filesystem::path& target);

// The file's last write time on the system clock. Throws when it cannot be read.
std::chrono::system_clock::time_point modification_time(const std::filesystem::path& path);

class FileProcessor {
  public:
    // Reads the retention, folder names and allowed extensions once. The settings
    // object must outlive the processor.
    explicit FileProcessor(ConfigFact& config, Clock clock = std::chrono::system_clock::now);

    // Stages the ready files of the folders, in order; returns the staged paths in
    // staging order. A manual cycle passes skip_cutoff to take files of any age, of
    // which those younger than the age delay only when they did not change over the
    // settle time. Throws when the staging folder cannot be created.
    StagedFiles collect_ready_files(const std::vector<std::filesystem::path>& upload_dirs,
                                    bool skip_cutoff = false);
    // Notes the batch's files in one record of the journal of accepted files, forced to
    // disk, so that recovery backs them up rather than sending them again.
    void mark_accepted(const std::vector<std::filesystem::path>& staged_files);
    // Moves accepted staged files into today's backup folder with their records; a file
    // whose backup fails stays in staging and is reported, its accepted mark forced to
    // disk. The staging folders that the files left are pruned once the last file has
    // moved, and the journal of accepted files is cleared. Throws when the backup folder
    // cannot be made.
    void backup_files(const std::vector<std::filesystem::path>& staged_files);
    // Finishes the backups that a crash or a power cut interrupted (Backup::finish_interrupted).
    void finish_interrupted_backup();
    // Removes backup day folders past the retention; returns how many.
    int cleanup_old_backups();
    // The folders that the last collect_ready_files read, each with the number of
    // entries left in it after the files that moved away; empty once taken. The
    // empty-folder cleanup after the cycle reads them instead of the tree. A watched
    // folder that was not listed (nothing below it changed) comes as its own folder only:
    // the cleanup after its last listing left nothing below it to remove.
    std::vector<platform::FolderTree> take_last_pass();
    // Ready documents in the folders; moves nothing.
    int scan_pending_files(const std::vector<std::filesystem::path>& upload_dirs);

    // The watched folder a staged file came from: the first folder below the staging
    // folder; the parent folder's name for a file directly in it or outside it.
    std::string get_category(const std::filesystem::path& staged_file);

    // Each creates its folder (with parents) every time, walked from the upload root
    // without following a link. Throws LinkRefusedError for a link on the way.
    std::filesystem::path get_temp_dir();
    std::filesystem::path get_backup_root();
    std::filesystem::path get_unsupported_root();
    // The staging folder so made, held open.
    platform::OpenFolder open_temp_dir();

    // Removes empty folders from start upward; never the staging folder itself, never
    // anything outside it, never a file or a link, nothing through a link.
    void prune_empty_staging_dirs(const std::filesystem::path& start);

    // The companions whose document the archive accepted without them.
    PendingCompanions pending_companions() const;
    // The backup record of each staged file the last backup_files moved.
    const std::map<std::filesystem::path, std::filesystem::path>& last_backups() const {
        return backup_.last_backups();
    }

    // True when the name's last suffix passes the allowed-extension test.
    bool has_allowed_extension(std::string_view file_name) const;

    // "<name before its first dot>_<HH-MM-SS>_<microseconds>" in local time now.
    std::string make_perfile_folder_name(std::string_view file_name) const;

    // Called after each watched folder is listed and before anything of it moves; lets
    // tests change the tree exactly there.
    std::function<void(const std::filesystem::path& watched)> on_listed;
    // Waits the settle time of a manual pass; tests change the tree there instead.
    std::function<void(std::chrono::milliseconds)> settle = [](std::chrono::milliseconds time) {
        std::this_thread::sleep_for(time);
    };
    // Called after a staged file has moved into its backup folder and before its staging
    // record goes; lets tests change the tree exactly there.
    std::function<void(const std::filesystem::path& staged)> on_backed_up;

    // A problem with a file that an administrator must act on: logged as a warning and
    // kept until taken, so the engine can publish it as its last error.
    void report(std::string text);
    // The same for a working folder refused as a link: at error level the first time in a
    // row of cycles, so that the error journal and the mail have it once, not every cycle.
    void report_refused(std::string text);
    // Also ends the cycle for report_refused.
    std::vector<std::string> take_reports();

  private:
    // Outcome of one listed file during collection. A WAITING file is too young, a HELD
    // one waits for its next lock test, and an IGNORED one is never staged: while nothing
    // in its folder changes, each stays as it is until (for the first two) its time comes.
    enum class Outcome { LEFT, WAITING, HELD, IGNORED, STAGED, UNSUPPORTED };

    // One watched folder's listing and what staging from it has made so far.
    struct Listing;
    using ListedFile = platform::FolderTree::File;
    // Folder path -> the time (nanoseconds since 1970-01-01 UTC) before which none of
    // its files can be staged.
    using WaitingFolders = std::unordered_map<std::filesystem::path::string_type, std::int64_t>;
    // A file left for its lock: its time when it failed the test, how often it failed in
    // a row, and when it is tested again.
    struct LockRetry {
        std::int64_t modified_ns = 0;
        int failures = 0;
        std::int64_t next_ns = 0;
    };
    // What the last pass over one watched folder left to look at.
    struct WatchedState {
        // Its folders whose every file was left WAITING, HELD or IGNORED.
        WaitingFolders waiting;
        // Folder path -> file name -> its lock retry.
        std::unordered_map<std::filesystem::path::string_type,
                           std::unordered_map<std::string, LockRetry>>
            held;
        // When the first of them comes due; the smallest time where a folder must be
        // looked at in every pass.
        std::int64_t due_ns = 0;
        // The entries of the watched folder itself.
        std::size_t entries = 0;
    };

    // Path -> size and modification time of a file younger than the age delay.
    using Snapshot = std::unordered_map<std::string, std::pair<std::uintmax_t, std::int64_t>>;
    // The young files of the folders, noted, and the settle time waited when there are
    // any.
    void settle_young_files(const std::vector<std::filesystem::path>& upload_dirs);
    bool settled(const std::string& file) const;
    int collect_listing(Listing& listing, bool skip_cutoff, StagedFiles& staged,
                        WatchedState& state);
    // A watched folder passed over: nothing below it changed and nothing came due.
    void keep_unchanged(const std::filesystem::path& watched, const WatchedState& state);
    bool lock_test_due(Listing& listing, const std::string& name, std::int64_t modified_ns,
                       bool skip_cutoff);
    void lock_test_failed(Listing& listing, const std::string& name, std::int64_t modified_ns);
    Outcome collect_one(Listing& listing, const ListedFile& file, bool skip_cutoff,
                        StagedFiles& staged);
    // The watched folder held open from the upload root; none when it is missing or
    // refused, which is logged or reported.
    std::optional<platform::OpenFolder> open_watched(const std::filesystem::path& listed,
                                                     const std::filesystem::path& watched);
    bool move_to_unsupported(const Listing& listing, const std::filesystem::path& file,
                             std::string_view reason, std::string_view extension);
    // The staged file's path, or empty when it stays where it is.
    std::string stage(Listing& listing, const ListedFile& file, const std::string& source,
                      bool document_accepted);
    std::string with_record(Listing& listing, const ListedFile& file, std::string name, int counter,
                            const std::string& record);
    void keep_folders(platform::FolderTree tree);
    bool is_ready(const std::filesystem::path& folder, std::string_view name,
                  const ListedFile& file, std::chrono::system_clock::time_point now,
                  bool skip_cutoff) const;
    bool is_locked(const std::filesystem::path& file) const;
    // The same for the name in the held folder, which file names.
    bool is_locked(const platform::OpenFolder& folder, const std::string& name,
                   const std::string& file) const;
    bool extension_allowed(std::string_view suffix) const;
    // The staging folder's path; get_temp_dir also makes it.
    std::filesystem::path temp_dir_path() const;
    void notify_skipped(int count) const;

    ConfigFact& config_;
    Clock clock_;
    std::string temp_dir_name_;
    // Entries with their dot (".pdf"); empty switches the extension test off.
    std::set<std::string> allowed_extensions_;
    std::vector<platform::FolderTree> last_pass_;
    // The young files of the manual pass under way, as they were before its settle.
    Snapshot settling_;
    // The folders of the last pass whose every file was left WAITING or IGNORED. Their
    // files are not looked at again while the listing finds the folder unchanged and
    // the time has not come.
    WaitingFolders waiting_folders_;
    // Watched folder -> what its last pass left: a folder whose files all wait is not
    // looked at again while the listing finds it unchanged and its time has not come,
    // and a watched folder where nothing changed and nothing came due is not listed.
    std::unordered_map<std::filesystem::path::string_type, WatchedState> watched_;
    std::optional<std::int64_t> last_full_pass_ns_;
    // Reads again only the folders of the watched trees that changed since the last pass.
    platform::FolderTreeTracker tracker_;
    ProblemReports reports_;
    Backup backup_;
};

// True when the name's last suffix passes the allowed-extension test of the settings as
// they are now.
bool has_allowed_extension(const ConfigFact& config, std::string_view file_name);

}  // namespace tarvel::core
