#include "core/upload/backup.hpp"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/upload/accepted_journal.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/pending_companions.hpp"
#include "core/upload/retry_marker.hpp"
#include "core/upload/staging_record.hpp"
#include "core/upload/working_folders.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/local_time.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SETTINGS = "SETTINGS";
constexpr std::string_view DIRECTORIES = "DIRECTORIES";

// A folder held open for the consecutive files that share it, so that each of them
// goes without a walk of its own. One that could not be opened is not walked again for
// them either: each of them meets the walk's error.
class HeldFolder {
  public:
    // The folder, which lies below root, walked from root as OpenFolder::below walks it.
    // Throws what the walk threw.
    const platform::OpenFolder& hold(const platform::OpenFolder& root, const fs::path& folder,
                                     bool create) {
        if (folder != path_) {
            path_ = folder;
            held_.reset();
            error_ = nullptr;
            try {
                held_ = root.below(folder.lexically_relative(root.path()), create);
            } catch (...) {
                error_ = std::current_exception();
            }
        }
        if (!held_) {
            std::rethrow_exception(error_);
        }
        return *held_;
    }

  private:
    std::optional<fs::path> path_;
    std::optional<platform::OpenFolder> held_;
    std::exception_ptr error_;
};

}  // namespace

std::string category_of(const fs::path& temp, const fs::path& staged_file) {
    const fs::path relative = staged_file.lexically_relative(temp);
    const auto first = relative.begin();
    if (relative.empty() || *first == ".." || std::next(first) == relative.end()) {
        return path_text(staged_file.parent_path().filename());
    }
    return first->string();
}

Backup::Backup(ConfigFact& config, Clock clock, fs::path temp_dir, ProblemReports& reports)
    : config_(config),
      clock_(std::move(clock)),
      temp_dir_(std::move(temp_dir)),
      reports_(reports),
      days_to_keep_backup_(config.get_int(SETTINGS, "days_to_keep_backup", 7)),
      backup_dir_name_(config.get(DIRECTORIES, "backup_dir_name", "Backup")) {}

fs::path Backup::root_path() const {
    return config_.get_base_path() / utf8_path(backup_dir_name_);
}

std::string Backup::make_perfile_folder_name(std::string_view file_name) const {
    const LocalTime now = platform::to_local(clock_());
    const std::chrono::hh_mm_ss clock{now - std::chrono::floor<std::chrono::days>(now)};
    return fmt::format("{}_{}_{:06}", file_name.substr(0, file_name.find('.')),
                       format_time_of_day(now), clock.subseconds().count());
}

struct Backup::Folders {
    std::optional<platform::OpenFolder> temp;
    std::optional<platform::OpenFolder> root;
    fs::path day;  // below root
    HeldFolder staging;
    HeldFolder category;
};

void Backup::backup_files(const std::vector<fs::path>& staged_files,
                          const std::function<void(const fs::path&)>& on_backed_up) {
    if (staged_files.empty()) {
        return;
    }
    last_backups_.clear();
    Folders folders;
    try {
        folders.temp = open_working_folder(config_, temp_dir_, true);
        folders.root = open_working_folder(config_, root_path(), true);
        folders.day = folders.root->path() / format_date(platform::to_local(clock_()));
        folders.root->below(folders.day.filename(), true);
    } catch (const platform::LinkRefusedError& e) {
        reports_.report_refused(e.what());
        mark_in_records(config_, temp_dir_, staged_files);
        throw;
    } catch (const std::exception& e) {
        reports_.report(backup_failure(staged_files.front(), e.what()));
        mark_in_records(config_, temp_dir_, staged_files);
        throw;
    }
    // Each staging folder that files left, once: the staged files come grouped by folder.
    std::vector<fs::path> left;
    std::vector<fs::path> kept;
    for (const auto& staged : staged_files) {
        if (!backup_one(folders, staged, on_backed_up)) {
            kept.push_back(staged);
        } else if (left.empty() || left.back() != staged.parent_path()) {
            left.push_back(staged.parent_path());
        }
    }
    for (const auto& folder : left) {
        prune_empty_folders(config_, temp_dir_, folder);
    }
    // The journal ends here: what stays in staging is marked in its own record.
    mark_in_records(config_, temp_dir_, kept);
    AcceptedJournal(folders.temp->path()).clear();
}

// True when the file moved from its folder below the staging folder into its own folder
// below the backup folder, both walked without following a link and held for the next
// files that share them; its staging record is read and removed through the staging
// folder held, and the backup record written through its own folder held. A file that
// is gone is passed over.
bool Backup::backup_one(Folders& folders, const fs::path& staged,
                        const std::function<void(const fs::path&)>& on_backed_up) {
    const std::string name = path_text(staged.filename());
    const std::string cleaned = clean_retry_marker(name);
    const fs::path parent_path = folders.day / utf8_path(category_of(folders.temp->path(), staged));
    const platform::OpenFolder* from = nullptr;
    const platform::OpenFolder* parent = nullptr;
    std::optional<platform::OpenFolder> to;
    std::string own_folder;
    std::optional<platform::FileStatus> status;
    try {
        from = &folders.staging.hold(*folders.temp, staged.parent_path(), false);
        status = from->status(name);
        if (!status) {
            return false;
        }
        parent = &folders.category.hold(*folders.root, parent_path, true);
        own_folder = make_perfile_folder_name(cleaned);
        to = parent->below(own_folder, true);
        from->move_file(name, *to, cleaned);
    } catch (const std::exception& e) {
        std::error_code ec;
        if (!from && platform::entry_kind(staged, ec) == platform::EntryKind::Missing) {
            return false;
        }
        log::error("Backup move failed for {}: {}", path_text(staged), e.what());
        if (to) {
            try_remove(*parent, own_folder);
        }
        reports_.report(backup_failure(staged, e.what()));
        return false;
    }
    const fs::path destination = parent_path / utf8_path(own_folder) / utf8_path(cleaned);
    if (status->regular && status->size == 0) {
        log::warning("Backed up file has zero size: {}", path_text(destination));
    }
    if (on_backed_up) {
        on_backed_up(staged);
    }
    try {
        const std::string record_name = name + std::string(STAGING_RECORD_SUFFIX);
        const auto staging_record = read_record(*from, record_name);
        std::string original = "Unknown";
        if (const auto source =
                staging_record ? text_member(*staging_record, "original_path") : std::nullopt) {
            original =
                path_text(fs::absolute(utf8_path(*source).parent_path()) / utf8_path(cleaned));
            if (is_companion(cleaned)) {
                PendingCompanions(config_.get_base_path() / utf8_path(SYSTEM_DIR_NAME))
                    .remove(utf8_path(original));
            }
        }
        last_backups_[staged] = destination.parent_path() / utf8_path(RECORD_FILE_NAME);
        nlohmann::ordered_json record;
        record["filename"] = cleaned;
        record["original_path"] = original;
        record["backup_timestamp"] = format_timestamp(platform::to_local(clock_()));
        record["status"] = "success";
        // On disk before the staging record, the only other one that names the source, goes.
        try {
            publish_record(*to, std::string(RECORD_FILE_NAME), record_text(record, 4));
        } catch (...) {
            from->remove(record_name);
            throw;
        }
        from->remove(record_name);
    } catch (const std::exception& e) {
        log::error("Failed to create backup metadata: {}", e.what());
        reports_.report(
            fmt::format("The backup record of {} cannot be written ({}); check free space "
                        "and access in the backup folder.",
                        path_text(destination), e.what()));
    }
    return true;
}

std::string Backup::backup_failure(const fs::path& staged, std::string_view error) {
    return fmt::format(
        "The backup of {} failed ({}); the archive has the document, which stays in staging "
        "until its backup succeeds. {} the backup folder {}.",
        path_text(staged.filename()), error,
        is_disk_full(error) ? "Free disk space for" : "Free space in or give access to",
        path_text(root_path()));
}

int Backup::cleanup_old_backups() {
    const fs::path root = open_working_folder(config_, root_path(), true).path();
    const LocalTime cutoff = platform::to_local(clock_()) - std::chrono::days(days_to_keep_backup_);
    int removed = 0;
    for (const auto& entry : fs::directory_iterator(root)) {
        std::error_code ec;
        if (platform::entry_kind(entry.path(), ec) != platform::EntryKind::Folder) {
            continue;
        }
        const auto day = parse_date(path_text(entry.path().filename()));
        if (day && LocalTime{*day} < cutoff) {
            fs::remove_all(entry.path(), ec);
            ++removed;
            log::info("Removed old backup folder: {}", path_text(entry.path()));
        }
    }
    return removed;
}

}  // namespace tarvel::core
