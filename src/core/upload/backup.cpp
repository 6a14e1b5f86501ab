#include "core/upload/backup.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/upload/accepted_journal.hpp"
#include "core/upload/pending_companions.hpp"
#include "core/upload/retry_marker.hpp"
#include "core/upload/staging_record.hpp"
#include "core/upload/working_folders.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/file_sync.hpp"
#include "platforms/base/open_folder.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view SETTINGS = "SETTINGS";
constexpr std::string_view DIRECTORIES = "DIRECTORIES";
constexpr std::string_view UNKNOWN_ORIGIN = "Unknown";

const std::string& record_file_name() {
    static const std::string name(RECORD_FILE_NAME);
    return name;
}

const std::string& note_name() {
    static const std::string name(BACKUP_GROUP_NOTE);
    return name;
}

}  // namespace

// The folders held for one group's files: each staging folder and category folder is
// walked once for the files that share it, and one that could not be opened is not
// walked again for them either: each of them meets the walk's error.
class Backup::HeldFolders {
  public:
    // The folder, which lies below root, walked from root as OpenFolder::below walks it.
    // Throws what the walk threw.
    const platform::OpenFolder& hold(const platform::OpenFolder& root, const fs::path& folder,
                                     bool create) {
        auto held = held_.find(folder);
        if (held == held_.end()) {
            Held walked;
            try {
                walked.folder = root.below(folder.lexically_relative(root.path()), create);
            } catch (...) {
                walked.error = std::current_exception();
            }
            held = held_.emplace(folder, std::move(walked)).first;
        }
        if (!held->second.folder) {
            std::rethrow_exception(held->second.error);
        }
        return *held->second.folder;
    }
    std::size_t size() const { return held_.size(); }

  private:
    struct Held {
        std::optional<platform::OpenFolder> folder;
        std::exception_ptr error;
    };
    std::map<fs::path, Held> held_;
};

struct Backup::Folders {
    std::optional<platform::OpenFolder> temp;
    std::optional<platform::OpenFolder> root;
    fs::path day;  // below root
};

struct Backup::Entry {
    fs::path staged;
    std::string name;     // in its staging folder
    std::string cleaned;  // in the backup: without retry marker
    const platform::OpenFolder* from = nullptr;
    fs::path category;  // its category folder below the day folder
    const platform::OpenFolder* parent = nullptr;
    std::string own_folder;  // below the category folder
    bool empty = false;
    std::string original;
    nlohmann::ordered_json record;
    std::string temporary;  // the record's name in the own folder until it is published
};

// The files of one flush, with the folders held for them.
struct Backup::Group {
    HeldFolders held;
    std::vector<Entry> entries;

    bool full() const {
        return entries.size() >= BACKUP_GROUP_FILES || held.size() >= BACKUP_GROUP_FOLDERS;
    }
};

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

void Backup::backup_files(const std::vector<fs::path>& staged_files, const Hook& on_backed_up) {
    if (staged_files.empty()) {
        return;
    }
    last_backups_.clear();
    finish_interrupted();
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
    std::vector<fs::path> kept;
    auto group = std::make_unique<Group>();
    for (const auto& staged : staged_files) {
        if (!prepare(folders, *group, staged)) {
            kept.push_back(staged);
        }
        if (group->full()) {
            back_up(folders, *group, kept, on_backed_up);
            group = std::make_unique<Group>();
        }
    }
    back_up(folders, *group, kept, on_backed_up);
    // Each staging folder that files left, once: the staged files come grouped by folder.
    std::vector<fs::path> left;
    for (const auto& staged : staged_files) {
        if (last_backups_.contains(staged) &&
            (left.empty() || left.back() != staged.parent_path())) {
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

// The group's note, forced to disk, names every folder and temporary of the group before
// any of them is made; the records are written under their temporary names, and one
// flush makes all of them whole on disk; only then do the files leave staging and the
// records take their names. A crash before the flush has ended finds every file still
// staged and the note naming what to remove; one after it, records that are whole.
void Backup::back_up(Folders& folders, Group& group, std::vector<fs::path>& kept,
                     const Hook& on_backed_up) {
    std::vector<Entry>& entries = group.entries;
    if (entries.empty()) {
        return;
    }
    try {
        publish_record(*folders.root, note_name(), note_text(folders, entries));
    } catch (const std::exception& e) {
        give_up(entries, e.what(), kept);
        return;
    }
    std::erase_if(entries, [&](const Entry& entry) {
        if (write_temporary(entry)) {
            return false;
        }
        kept.push_back(entry.staged);
        return true;
    });
    if (entries.empty()) {
        try_remove(*folders.root, note_name());
        return;
    }
    try {
        platform::sync_file_systems({folders.root->path()});
    } catch (const std::exception& e) {
        for (const auto& entry : entries) {
            discard(entry);
        }
        give_up(entries, e.what(), kept);
        try_remove(*folders.root, note_name());
        return;
    }
    for (const auto& entry : entries) {
        if (!publish(entry, on_backed_up)) {
            kept.push_back(entry.staged);
        }
    }
    try {
        folders.root->remove(note_name());
    } catch (const std::exception& e) {
        log::warning("The note of the backups just made cannot be removed: {}", e.what());
    }
}

std::string Backup::note_text(const Folders& folders, const std::vector<Entry>& entries) const {
    nlohmann::ordered_json files = nlohmann::ordered_json::array();
    for (const auto& entry : entries) {
        files.push_back({{"folder", path_text((entry.category / utf8_path(entry.own_folder))
                                                  .lexically_relative(folders.root->path()))},
                         {"file", entry.cleaned},
                         {"temporary", entry.temporary},
                         {"record", entry.record}});
    }
    return record_text({{"files", std::move(files)}}, -1);
}

// The group's files stay in staging, reported once.
void Backup::give_up(const std::vector<Entry>& entries, std::string_view error,
                     std::vector<fs::path>& kept) {
    log::error("Failed to create backup metadata: {}", error);
    reports_.report(backup_failure(entries.front().staged, error));
    for (const auto& entry : entries) {
        kept.push_back(entry.staged);
    }
}

// True when the file is in its staging folder, the folder and its category folder below
// the day folder can be reached, and its record is made from its staging record. The
// staging folder and the category folder are walked without following a link and held
// for the next files that share them; the staging record is read through the staging
// folder held. A file that is gone is passed over.
bool Backup::prepare(Folders& folders, Group& group, const fs::path& staged) {
    Entry entry;
    entry.staged = staged;
    entry.name = path_text(staged.filename());
    entry.cleaned = clean_retry_marker(entry.name);
    entry.category = folders.day / utf8_path(category_of(folders.temp->path(), staged));
    try {
        entry.from = &group.held.hold(*folders.temp, staged.parent_path(), false);
        const auto status = entry.from->status(entry.name);
        if (!status) {
            return false;
        }
        entry.empty = status->regular && status->size == 0;
        entry.parent = &group.held.hold(*folders.root, entry.category, true);
    } catch (const std::exception& e) {
        std::error_code ec;
        if (!entry.from && platform::entry_kind(staged, ec) == platform::EntryKind::Missing) {
            return false;
        }
        log::error("Backup move failed for {}: {}", path_text(staged), e.what());
        reports_.report(backup_failure(staged, e.what()));
        return false;
    }
    entry.own_folder = make_perfile_folder_name(entry.cleaned);
    const auto staging_record =
        read_record(*entry.from, entry.name + std::string(STAGING_RECORD_SUFFIX));
    entry.original = UNKNOWN_ORIGIN;
    if (const auto source =
            staging_record ? text_member(*staging_record, "original_path") : std::nullopt) {
        entry.original =
            path_text(fs::absolute(utf8_path(*source).parent_path()) / utf8_path(entry.cleaned));
    }
    entry.record["filename"] = entry.cleaned;
    entry.record["original_path"] = entry.original;
    entry.record["backup_timestamp"] = format_timestamp(platform::to_local(clock_()));
    entry.record["status"] = "success";
    entry.temporary = record_temporary_name();
    group.entries.push_back(std::move(entry));
    return true;
}

// True when the file's own folder holds its record under the temporary name; otherwise
// the folder goes again, and the file stays in staging, reported.
bool Backup::write_temporary(const Entry& entry) {
    try {
        entry.parent->below(utf8_path(entry.own_folder), true)
            .write_file(entry.temporary, record_text(entry.record, 4));
        return true;
    } catch (const std::exception& e) {
        log::error("Failed to create backup metadata: {}", e.what());
        discard(entry);
        reports_.report(backup_failure(entry.staged, e.what()));
        return false;
    }
}

// True when the file moved from its staging folder into its own folder, where its
// record, whole on disk, then takes its name; the staging record is removed through the
// staging folder held, after the backup record has its name.
bool Backup::publish(const Entry& entry, const Hook& on_backed_up) {
    std::optional<platform::OpenFolder> own;
    try {
        own = entry.parent->below(utf8_path(entry.own_folder), false);
        entry.from->move_file(entry.name, *own, entry.cleaned);
    } catch (const std::exception& e) {
        log::error("Backup move failed for {}: {}", path_text(entry.staged), e.what());
        discard(entry);
        reports_.report(backup_failure(entry.staged, e.what()));
        return false;
    }
    const fs::path folder = entry.category / utf8_path(entry.own_folder);
    if (entry.empty) {
        log::warning("Backed up file has zero size: {}",
                     path_text(folder / utf8_path(entry.cleaned)));
    }
    if (on_backed_up) {
        on_backed_up(entry.staged);
    }
    if (is_companion(entry.cleaned) && entry.original != UNKNOWN_ORIGIN) {
        PendingCompanions(config_.get_base_path() / utf8_path(SYSTEM_DIR_NAME))
            .remove(utf8_path(entry.original));
    }
    last_backups_[entry.staged] = folder / utf8_path(RECORD_FILE_NAME);
    const std::string record_name = entry.name + std::string(STAGING_RECORD_SUFFIX);
    try {
        try {
            own->rename_no_replace(entry.temporary, *own, record_file_name());
        } catch (...) {
            try_remove(*own, entry.temporary);
            entry.from->remove(record_name);
            throw;
        }
        entry.from->remove(record_name);
    } catch (const std::exception& e) {
        log::error("Failed to create backup metadata: {}", e.what());
        reports_.report(
            fmt::format("The backup record of {} cannot be written ({}); check free space "
                        "and access in the backup folder.",
                        path_text(folder / utf8_path(entry.cleaned)), e.what()));
    }
    return true;
}

void Backup::discard(const Entry& entry) {
    try {
        try_remove(entry.parent->below(utf8_path(entry.own_folder), false), entry.temporary);
    } catch (const std::exception& e) {
        log::debug("{} stays: {}", path_text(entry.category / utf8_path(entry.own_folder)),
                   e.what());
    }
    try_remove(*entry.parent, entry.own_folder);
}

void Backup::finish_interrupted() {
    std::optional<platform::OpenFolder> root;
    try {
        root = open_working_folder(config_, root_path(), false);
        if (!root->status(note_name())) {
            return;
        }
    } catch (const OSError&) {
        // No backup folder yet, or one that the backup itself refuses and reports.
        return;
    }
    const auto note = read_record(*root, note_name());
    const auto files = note ? note->find("files") : nlohmann::ordered_json::const_iterator{};
    bool finished = true;
    if (note && files != note->end() && files->is_array()) {
        for (const auto& file : *files) {
            finished = finish_one(*root, file) && finished;
        }
    } else {
        log::warning("The note {} of interrupted backups cannot be read; it is removed.",
                     path_text(root->path() / utf8_path(note_name())));
    }
    if (finished) {
        try_remove(*root, note_name());
    }
}

// Gives the file that reached its folder its record from the note, whole on disk before
// it takes its name; the temporary goes, and so does the folder of a file still staged.
// False when the record cannot be written: the note stays for the next try.
bool Backup::finish_one(const platform::OpenFolder& root, const nlohmann::ordered_json& file) {
    const auto folder = text_member(file, "folder");
    const auto name = text_member(file, "file");
    const auto temporary = text_member(file, "temporary");
    const auto record = file.find("record");
    if (!folder || !name || !temporary || record == file.end() || !record->is_object()) {
        return true;
    }
    const fs::path relative = utf8_path(*folder);
    std::optional<platform::OpenFolder> parent;
    std::optional<platform::OpenFolder> own;
    try {
        parent = root.below(relative.parent_path(), false);
        own = parent->below(relative.filename(), false);
    } catch (const OSError&) {
        return true;  // gone since, with its day
    }
    try {
        const bool backed_up = own->status(*name).has_value();
        if (backed_up && !own->status(record_file_name())) {
            publish_record(*own, record_file_name(), record_text(*record, 4));
            log::info("The backup record of {} is written after an interruption.",
                      path_text(root.path() / relative / utf8_path(*name)));
            const auto original = text_member(*record, "original_path");
            if (is_companion(*name) && original && *original != UNKNOWN_ORIGIN) {
                PendingCompanions(config_.get_base_path() / utf8_path(SYSTEM_DIR_NAME))
                    .remove(utf8_path(*original));
            }
        }
        try_remove(*own, *temporary);
        if (!backed_up) {
            try_remove(*parent, path_text(relative.filename()));
        }
        return true;
    } catch (const std::exception& e) {
        log::warning("The backup record of {} cannot be written after an interruption: {}",
                     path_text(root.path() / relative / utf8_path(*name)), e.what());
        return false;
    }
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
