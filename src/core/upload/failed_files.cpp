#include "core/upload/failed_files.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/upload/accepted_journal.hpp"
#include "core/upload/batch_in_flight.hpp"
#include "core/upload/failure_reasons.hpp"
#include "core/upload/retry_marker.hpp"
#include "core/upload/staging_record.hpp"
#include "core/upload/upload_folders.hpp"
#include "core/upload/upload_manager.hpp"
#include "core/upload/working_folders.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/open_folder.hpp"
#include "platforms/base/path_rules.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::string_view TOO_OLD_REASON = "File older than 10 days (skipped upload)";
constexpr std::string_view DUPLICATE_REASON =
    "File already exists in source directory (skipping recovery)";
constexpr auto MAX_FILE_AGE = std::chrono::seconds(MAX_FILE_AGE_DAYS * 24 * 3600);

bool exists_here(const fs::path& path) {
    return platform::entry_kind(path) != platform::EntryKind::Missing;
}

// Four digits, hyphen, two digits, hyphen, two digits: the shape of a day folder.
bool is_date_shaped(std::string_view text) {
    if (text.size() != 10) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 4 || i == 7;
        // Only the shape is tested: "2024-99-99" passes, and whether it is a real date is left to
        // parse_date in quarantine_day.
        if (hyphen ? text[i] != '-' : (text[i] < '0' || text[i] > '9')) {
            return false;
        }
    }
    return true;
}

std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path) {
        parts.push_back(path_text(part));
    }
    return parts;
}

// The staged file a staging record belongs to: its name less ".metadata".
fs::path record_owner(const fs::path& record) {
    const std::string name = path_text(record.filename());
    return record.parent_path() /
           utf8_path(name.substr(0, name.size() - STAGING_RECORD_SUFFIX.size()));
}

// The partner of a companion: same folder, cleaned name less ".dx_", any case.
bool is_partner(const fs::path& document, std::string_view document_cleaned,
                const fs::path& companion, std::string_view companion_cleaned) {
    // "Scan.PDF.dx_" belongs to "scan.pdf". The companion's name must be at least as long as the
    // suffix, or the length passed to substr would wrap around; pair_companions calls this only
    // after is_companion has agreed.
    return !is_companion(document_cleaned) && document.parent_path() == companion.parent_path() &&
           lower_ascii(document_cleaned) ==
               lower_ascii(
                   companion_cleaned.substr(0, companion_cleaned.size() - COMPANION_SUFFIX.size()));
}

// The folder, which lies below root, walked from the upload root without following a
// link; none for a folder outside root, which goes by its path.
std::optional<platform::OpenFolder> open_within(const ConfigFact& config, const fs::path& root,
                                                const fs::path& folder, bool create) {
    const fs::path relative = folder.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
        return std::nullopt;
    }
    return open_working_folder(config, folder, create);
}

// The quarantine held open from the upload root: none when it is missing, or refused as
// a link, which is reported.
std::optional<platform::OpenFolder> open_quarantine(const ConfigFact& config,
                                                    FileProcessor& processor, const fs::path& root,
                                                    bool create) {
    try {
        return open_working_folder(config, root, create);
    } catch (const platform::LinkRefusedError& e) {
        processor.report_refused(e.what());
    } catch (const OSError&) {
        if (create) {
            throw;
        }
    }
    return std::nullopt;
}

// The staging record goes through the folder its file left, so that a folder swapped
// for a link since cannot have a document of the record's name deleted elsewhere.
void remove_staging_record(const std::optional<platform::OpenFolder>& folder,
                           const fs::path& staged) {
    const fs::path record = staging_record_path(staged);
    try {
        if (folder) {
            folder->remove(path_text(record.filename()));
        } else {
            fs::remove(record);
        }
    } catch (const std::exception& e) {
        log::warning("The staging record {} cannot be removed: {}", path_text(record), e.what());
    }
}

}  // namespace

struct FailedFiles::Verdict {
    fs::path staged;
    std::string reason;
    // The folder the file was staged from, as its staging record names it.
    std::optional<fs::path> source_dir;
    std::string category;
    int retries = 0;
    std::string cleaned;
    bool orphan_companion = false;
    // A companion failed without its document, which the archive accepted: retried alone
    // under its own marker, and quarantined with the backup record of its document.
    bool alone = false;
    std::string document_record;
    // Kept back by a cancel: not an attempt, so it returns under the name it had.
    bool unsent = false;
    bool to_quarantine = false;
};

// The mutex is kept by reference and must outlive this object. Ages, quarantine dates and name
// stamps all follow the clock passed in.
FailedFiles::FailedFiles(ConfigFact& config, FileProcessor& processor, std::mutex& cycle_lock,
                         system_clock::time_point app_start_time, Clock clock)
    : config_(config),
      processor_(processor),
      cycle_lock_(cycle_lock),
      app_start_time_(app_start_time),
      clock_(std::move(clock)) {}

fs::path FailedFiles::base_path() const {
    try {
        return config_.get_base_path();
    } catch (const std::exception& e) {
        const auto home = platform::home_folder();
        if (!home) {
            throw;
        }
        log::debug("Base path unavailable ({}); using the home folder", e.what());
        return *home / "Documents" / "Brovik";
    }
}

fs::path FailedFiles::quarantine_root() const {
    return base_path() / SYSTEM_DIR_NAME / FAILED_DIR_NAME;
}

std::string FailedFiles::category_of(const fs::path& staged) {
    const auto parts = components(staged.lexically_relative(processor_.get_temp_dir()));
    // Staging is laid out as day, category, then the file. "2024-05-01/Invoices/a.pdf" has three
    // parts and gives "Invoices"; "2024-05-01/a.pdf" has only two, so the processor is asked
    // instead.
    if (parts.size() > 2 && parts[0] != ".." && is_date_shaped(parts[0])) {
        return parts[1];
    }
    return processor_.get_category(staged);
}

fs::path FailedFiles::fallback_root(const std::string& category) const {
    const fs::path base = base_path();
    const fs::path uploads = base / UPLOAD_FOLDERS_DIR_NAME;
    if (lower_ascii(category) == lower_ascii(DEFAULT_CATEGORY)) {
        return uploads / DEFAULT_CATEGORY;
    }
    if (fs::is_directory(uploads / utf8_path(category))) {
        return uploads / utf8_path(category);
    }
    if (fs::is_directory(base / "FTPS")) {
        return base / "FTPS" / "Out" / utf8_path(category);
    }
    return uploads / DEFAULT_CATEGORY;
}

// Where the record is missing or unreadable (a power cut can leave it empty), the
// staging folders tell the folder: they repeat the folders below the category's
// watched folder. None for a file directly in its category's staging folder or in a
// day folder, which go to the category's root.
std::optional<fs::path> FailedFiles::folder_staged_from(const fs::path& staged,
                                                        const std::string& category) {
    const auto parts =
        components(staged.parent_path().lexically_relative(processor_.get_temp_dir()));
    if (parts.size() < 2 || parts[0] == ".." || is_date_shaped(parts[0]) ||
        std::find(parts.begin(), parts.end(), "..") != parts.end()) {
        return std::nullopt;
    }
    fs::path folder = fallback_root(category);
    for (std::size_t i = 1; i < parts.size(); ++i) {
        folder /= utf8_path(parts[i]);
    }
    return folder;
}

// An empty file named like a record that no document can be: a staging record whose
// content a power cut lost. Staging never takes a file of that extension, so it is no
// staged document either.
bool FailedFiles::is_emptied_record(const fs::path& path) const {
    std::error_code ec;
    const std::string name = path_text(path.filename());
    return name.ends_with(STAGING_RECORD_SUFFIX) && fs::file_size(path, ec) == 0 && !ec &&
           !processor_.has_allowed_extension(name);
}

FailedFiles::Verdict FailedFiles::judge(const fs::path& staged, const std::string& reason) {
    Verdict verdict;
    verdict.staged = staged;
    verdict.reason = reason;
    const auto record = read_record(staging_record_path(staged));
    verdict.category = category_of(staged);
    if (const auto original = record ? text_member(*record, "original_path") : std::nullopt;
        original && !original->empty()) {
        verdict.source_dir = utf8_path(*original).parent_path();
    } else {
        verdict.source_dir = folder_staged_from(staged, verdict.category);
    }
    const std::string name = path_text(staged.filename());
    verdict.retries = retry_count(name);
    verdict.cleaned = clean_retry_marker(name);

    const std::string lower_reason = lower_ascii(reason);
    const bool oversized = std::any_of(
        OVERSIZED_WORDS.begin(), OVERSIZED_WORDS.end(),
        [&](std::string_view word) { return lower_reason.find(word) != std::string::npos; });
    verdict.orphan_companion = reason.find(ORPHAN_COMPANION_REASON) != std::string::npos;

    const auto staged_at = record ? text_member(*record, "staged_at") : std::nullopt;
    const auto staging_time = staged_at ? parse_timestamp(*staged_at) : std::nullopt;
    // Without a staging time the modification time stands in for the creation time,
    // which the file system interface does not offer.
    const bool too_old = staging_time ? platform::to_local(clock_()) - *staging_time > MAX_FILE_AGE
                                      : clock_() - modification_time(staged) > MAX_FILE_AGE;
    if (too_old) {
        verdict.reason = TOO_OLD_REASON;
    }
    const fs::path check_dir =
        verdict.source_dir ? *verdict.source_dir : fallback_root(verdict.category);
    const bool duplicate = exists_here(check_dir / utf8_path(verdict.cleaned));
    if (duplicate && !verdict.orphan_companion && !oversized) {
        verdict.reason = DUPLICATE_REASON;
    }
    verdict.unsent = reason == UPLOAD_CANCELLED || reason == RECOVERED_UNSENT_REASON;
    verdict.to_quarantine = (verdict.retries >= QUARANTINE_RETRIES && !verdict.unsent) ||
                            oversized || verdict.orphan_companion || duplicate || too_old;
    return verdict;
}

// A companion failed with its partner goes where the partner goes: both to quarantine
// when either must, both back to the same source folder otherwise.
void FailedFiles::pair_companions(std::vector<Verdict>& verdicts) const {
    for (auto& companion : verdicts) {
        if (!is_companion(companion.cleaned) || companion.orphan_companion) {
            continue;
        }
        const auto partner = std::find_if(verdicts.begin(), verdicts.end(), [&](const Verdict& v) {
            return is_partner(v.staged, v.cleaned, companion.staged, companion.cleaned);
        });
        if (partner == verdicts.end()) {
            companion.alone = true;
            companion.document_record = document_record_of(companion);
            continue;
        }
        if (!companion.source_dir) {
            companion.source_dir = partner->source_dir;
        }
        if (partner->to_quarantine && !companion.to_quarantine) {
            companion.to_quarantine = true;
            companion.reason = partner->reason;
        } else if (companion.to_quarantine && !partner->to_quarantine) {
            partner->to_quarantine = true;
            partner->reason = companion.reason;
        }
    }
}

// Noted when the companion was retried before; else the record the last backup gave
// its document in this cycle; else unknown.
std::string FailedFiles::document_record_of(const Verdict& companion) const {
    const PendingCompanions pending = processor_.pending_companions();
    if (companion.source_dir) {
        if (auto noted =
                pending.document_record(*companion.source_dir / utf8_path(companion.cleaned))) {
            return *noted;
        }
    }
    for (const auto& [staged, record] : processor_.last_backups()) {
        if (is_partner(staged, clean_retry_marker(path_text(staged.filename())), companion.staged,
                       companion.cleaned)) {
            return path_text(record);
        }
    }
    return {};
}

void FailedFiles::requeue_failed_files(const FailedList& failed) {
    if (!open_quarantine(config_, processor_, quarantine_root(), true)) {
        return;
    }
    std::vector<Verdict> verdicts;
    for (const auto& [staged, reason] : failed) {
        try {
            if (exists_here(staged)) {
                verdicts.push_back(judge(staged, reason));
            }
        } catch (const std::exception& e) {
            log::error("Error in requeue loop for {}: {}", path_text(staged), e.what());
        }
    }
    pair_companions(verdicts);
    // Each staging folder that files left, once, after the batch.
    std::set<fs::path> left;
    for (const auto& verdict : verdicts) {
        try {
            // The record goes only with the file: one still in staging keeps its source
            // folder for the next attempt.
            if (verdict.to_quarantine ? quarantine(verdict) : requeue(verdict)) {
                left.insert(verdict.staged.parent_path());
            }
        } catch (const std::exception& e) {
            log::error("Error in requeue loop for {}: {}", path_text(verdict.staged), e.what());
        }
    }
    for (const auto& folder : left) {
        processor_.prune_empty_staging_dirs(folder);
    }
    const fs::path out = base_path() / "Out";
    std::error_code ec;
    if (fs::is_directory(out, ec) && fs::is_empty(out, ec) && fs::remove(out, ec)) {
        log::debug("Removed stray empty Out folder: {}", path_text(out));
    }
}

// The file leaves the staging folder it was staged into and enters its folder below the
// quarantine, both walked without following a link.
bool FailedFiles::quarantine(const Verdict& verdict) {
    const fs::path origin_dir =
        verdict.source_dir ? *verdict.source_dir : fallback_root(verdict.category);
    const fs::path root = quarantine_root();
    const fs::path day =
        fs::path(format_date(platform::to_local(clock_()))) / utf8_path(verdict.category);
    const std::string own_folder = processor_.make_perfile_folder_name(verdict.cleaned);
    const fs::path destination = root / day / utf8_path(own_folder) / utf8_path(verdict.cleaned);
    std::optional<platform::OpenFolder> from;
    std::optional<platform::OpenFolder> parent;
    std::optional<platform::OpenFolder> folder;
    try {
        from = open_within(config_, processor_.get_temp_dir(), verdict.staged.parent_path(), false);
        parent = open_working_folder(config_, root / day, true);
        folder = parent->below(utf8_path(own_folder), true);
        if (from) {
            from->move_file(path_text(verdict.staged.filename()), *folder, verdict.cleaned);
        } else {
            move_file(verdict.staged, destination);
        }
    } catch (const platform::LinkRefusedError& e) {
        log::error("Failed to move quarantined file {}: {}", path_text(verdict.staged), e.what());
        processor_.report_refused(
            fmt::format("{} stays in staging: {}", path_text(verdict.staged), e.what()));
        return false;
    } catch (const std::exception& e) {
        log::error("Failed to move quarantined file {}: {}", path_text(verdict.staged), e.what());
        if (folder) {
            try_remove(*parent, own_folder);
        }
        return false;
    }
    nlohmann::ordered_json record;
    record["filename"] = verdict.cleaned;
    record["original_path"] = path_text(fs::absolute(origin_dir) / utf8_path(verdict.cleaned));
    record["quarantine_time"] = format_timestamp_micro(platform::to_local(clock_()));
    record["retry_count"] = verdict.retries;
    record["reason"] = verdict.reason.empty() ? "upload_failed" : verdict.reason;
    if (verdict.alone) {
        record["document_record"] = verdict.document_record;
    }
    publish_record(*folder, std::string(RECORD_FILE_NAME), record_text(record, 2));
    if (verdict.alone) {
        processor_.pending_companions().remove(origin_dir / utf8_path(verdict.cleaned));
    }
    remove_staging_record(from, verdict.staged);
    log::warning("Quarantined failed file after {} retries: {}", verdict.retries,
                 path_text(destination));
    return true;
}

bool FailedFiles::requeue(const Verdict& verdict) {
    const fs::path folder = verdict.source_dir && fs::is_directory(*verdict.source_dir)
                                ? *verdict.source_dir
                                : fallback_root(verdict.category);
    const int next = verdict.unsent ? verdict.retries : verdict.retries + 1;
    fs::path destination =
        folder /
        utf8_path(next == 0 ? verdict.cleaned : insert_retry_marker(verdict.cleaned, next));
    if (exists_here(destination)) {
        const std::string stamp = format_time_of_day(platform::to_local(clock_()));
        destination = folder / utf8_path(insert_retry_marker(verdict.cleaned, next, stamp));
        // A second failure within the same second: a counter keeps both files.
        for (int counter = 1; exists_here(destination); ++counter) {
            destination =
                folder / utf8_path(insert_retry_marker(verdict.cleaned, next,
                                                       fmt::format("{}-{}", stamp, counter)));
        }
    }
    try {
        remove_staging_record(move_back(processor_.get_temp_dir(), verdict.staged, destination),
                              verdict.staged);
    } catch (const platform::LinkRefusedError& e) {
        log::error("Failed to requeue {} -> {}: {}", path_text(verdict.staged),
                   path_text(destination), e.what());
        processor_.report_refused(
            fmt::format("{} stays in staging: {}", path_text(verdict.staged), e.what()));
        return false;
    } catch (const std::exception& e) {
        log::error("Failed to requeue {} -> {}: {}", path_text(verdict.staged),
                   path_text(destination), e.what());
        return false;
    }
    if (verdict.alone) {
        processor_.pending_companions().add(folder / utf8_path(verdict.cleaned),
                                            verdict.document_record);
    }
    log::info("Requeued failed file -> {}", path_text(destination));
    return true;
}

// From the folder the file lies below (staging or quarantine) and from the upload root
// the folders are walked without following links: a source folder swapped for a link
// must not receive the file in the link's target. A file outside its folder, or a
// destination outside the upload root, goes by its path. Returns the folder the file
// left, held open; none where it went by its path.
std::optional<platform::OpenFolder> FailedFiles::move_back(const fs::path& from_root,
                                                           const fs::path& file,
                                                           const fs::path& destination) {
    auto from = open_within(config_, from_root, file.parent_path(), false);
    const auto to =
        from ? open_within(config_, folder_root(config_), destination.parent_path(), true)
             : std::nullopt;
    if (!from || !to) {
        fs::create_directories(destination.parent_path());
        move_file(file, destination);
        return std::nullopt;
    }
    from->move_file(path_text(file.filename()), *to, path_text(destination.filename()));
    return from;
}

// A file the backend accepted (named in the journal of accepted files, or marked so in
// its staging record) is only backed up: sending it again would archive it
// twice, and it never counts as a failure. Such a file is left over whatever its age,
// since the host never runs recovery while a cycle is under way. Only the files of a
// request that a crash cut short while it was being sent count the crash as an attempt;
// the others go back under the names they had. Hidden names are the temporaries of
// record updates, the note of the batch in flight and the journal, never documents.
// A backup that was interrupted is finished first, so that a file that reached its
// backup folder has its record there before its staging record goes as a stray.
void FailedFiles::recover_orphaned_temp_files() {
    try {
        processor_.finish_interrupted_backup();
        const fs::path temp = processor_.get_temp_dir();
        BatchInFlight batch(temp);
        const std::set<fs::path> interrupted = batch.interrupted();
        const std::set<fs::path> journal = AcceptedJournal(temp).files();
        const auto now = clock_();
        std::vector<fs::path> accepted;
        std::vector<fs::path> stray_records;
        FailedList stranded;
        for (const auto& entry : fs::recursive_directory_iterator(temp)) {
            const std::string name = path_text(entry.path().filename());
            if (platform::entry_kind(entry.path()) != platform::EntryKind::File ||
                name.starts_with(".")) {
                continue;
            }
            if (is_staging_record(entry.path()) || is_emptied_record(entry.path())) {
                if (!exists_here(record_owner(entry.path()))) {
                    stray_records.push_back(entry.path());
                }
                continue;
            }
            if (journal.contains(entry.path().lexically_normal()) ||
                is_marked_accepted(entry.path())) {
                accepted.push_back(entry.path());
                continue;
            }
            const auto modified = modification_time(entry.path());
            if (modified < app_start_time_ - std::chrono::seconds(STRANDED_GRACE_SECONDS) ||
                modified < now - std::chrono::seconds(STRANDED_MAX_AGE_SECONDS)) {
                stranded.emplace_back(entry.path(),
                                      interrupted.contains(entry.path().lexically_normal())
                                          ? ORPHAN_RECOVERY_REASON
                                          : RECOVERED_UNSENT_REASON);
            }
        }
        const std::lock_guard lock(cycle_lock_);
        if (!accepted.empty()) {
            log::info("Orphan Recovery: backing up {} accepted files left in staging",
                      accepted.size());
            try {
                processor_.backup_files(accepted);
            } catch (const std::exception& e) {
                log::error("Backup of accepted files left in staging failed: {}", e.what());
            }
        }
        if (!stranded.empty()) {
            log::info("Orphan Recovery: Found {} stranded files in Temp directory",
                      stranded.size());
            requeue_failed_files(stranded);
        }
        remove_stray_records(stray_records);
        batch.clear();
        // Nothing the journal names is staged any more (the backup above clears it
        // itself): a record left would take a file staged later under the same name for
        // accepted.
        if (accepted.empty()) {
            AcceptedJournal(temp).clear();
        }
    } catch (const platform::LinkRefusedError& e) {
        processor_.report_refused(e.what());
    } catch (const std::exception& e) {
        log::error("Error during orphaned temp file recovery: {}", e.what());
    }
}

// A record whose file is gone (a crash between a file's move and its record's removal)
// would stay in staging for ever; it goes, through its folder held from the upload root,
// unless its file has come back meanwhile.
void FailedFiles::remove_stray_records(const std::vector<fs::path>& records) {
    for (const auto& record : records) {
        try {
            if (exists_here(record_owner(record))) {
                continue;
            }
            open_working_folder(config_, record.parent_path(), false)
                .remove(path_text(record.filename()));
            log::info(
                "Orphan Recovery: removed the staging record {} of a file no longer in "
                "staging",
                path_text(record));
            processor_.prune_empty_staging_dirs(record.parent_path());
        } catch (const std::exception& e) {
            log::warning("The stray staging record {} cannot be removed: {}", path_text(record),
                         e.what());
        }
    }
}

int FailedFiles::retry_failed_uploads() {
    try {
        const fs::path root = quarantine_root();
        if (!open_quarantine(config_, processor_, root, false)) {
            return 0;
        }
        std::vector<fs::path> records;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (platform::entry_kind(entry.path()) == platform::EntryKind::File &&
                entry.path().filename() == RECORD_FILE_NAME) {
                records.push_back(entry.path());
            }
        }
        const LocalTime now = platform::to_local(clock_());
        int moved = 0;
        for (const auto& record : records) {
            try {
                moved += retry_one(record, now) ? 1 : 0;
            } catch (const platform::LinkRefusedError& e) {
                log::error("Failed to retry specific file {}: {}", path_text(record), e.what());
                processor_.report(fmt::format("The file of {} stays in quarantine: {}",
                                              path_text(record), e.what()));
            } catch (const std::exception& e) {
                log::error("Failed to retry specific file {}: {}", path_text(record), e.what());
            }
        }
        remove_empty_quarantine_dirs();
        if (moved > 0) {
            log::info("Retrying {} failed files - moved back to source", moved);
        }
        return moved;
    } catch (const std::exception& e) {
        log::error("Critical error in retry_failed_uploads: {}", e.what());
        return 0;
    }
}

// True when a document (not a companion) went back.
bool FailedFiles::retry_one(const fs::path& record_path, LocalTime now) {
    const auto record = read_record(record_path);
    if (!record) {
        throw JSONDecodeError("The quarantine record cannot be read");
    }
    const auto filename = text_member(*record, "filename");
    if (!filename) {
        return false;
    }
    auto quarantined_at = quarantine_day(record_path);
    if (!quarantined_at) {
        const auto time = text_member(*record, "quarantine_time");
        quarantined_at = time ? parse_timestamp(*time) : std::nullopt;
    }
    if (quarantined_at &&
        std::chrono::floor<std::chrono::days>(now - *quarantined_at).count() > MAX_FILE_AGE_DAYS) {
        log::info("Skipping retry for {} - file/quarantine older than 10 days", *filename);
        return false;
    }
    const fs::path file = record_path.parent_path() / utf8_path(*filename);
    if (!exists_here(file)) {
        return false;
    }
    fs::path destination;
    const auto original = text_member(*record, "original_path");
    if (original && !original->empty() && *original != "Unknown") {
        const fs::path original_path = utf8_path(*original);
        destination =
            original_path.parent_path() /
            utf8_path(insert_retry_marker(clean_retry_marker(path_text(original_path.filename())),
                                          QUARANTINE_RETRIES));
    } else {
        const auto parts =
            components(record_path.lexically_relative(base_path() / SYSTEM_DIR_NAME));
        const auto failed = std::find(parts.begin(), parts.end(), FAILED_DIR_NAME);
        const std::string category =
            parts.end() - failed > 2 ? *(failed + 2) : std::string(DEFAULT_CATEGORY);
        const fs::path folder = base_path() / UPLOAD_FOLDERS_DIR_NAME / utf8_path(category);
        destination = folder / utf8_path(insert_retry_marker(clean_retry_marker(*filename),
                                                             QUARANTINE_RETRIES));
    }
    if (exists_here(destination)) {
        log::warning("Destination path {} already exists, skipping retry for {}",
                     path_text(destination), path_text(file));
        return false;
    }
    move_back(quarantine_root(), file, destination);
    // A companion whose document the archive holds goes back alone, noted as such.
    if (const auto document = text_member(*record, "document_record");
        document && is_companion(path_text(destination.filename()))) {
        processor_.pending_companions().add(
            destination.parent_path() /
                utf8_path(clean_retry_marker(path_text(destination.filename()))),
            *document);
    }
    // The record goes through its folder walked from the quarantine root, never through a
    // link; the emptied folders go with the quarantine's empty-folder cleanup.
    try {
        if (const auto folder =
                open_within(config_, quarantine_root(), record_path.parent_path(), false)) {
            folder->remove(path_text(record_path.filename()));
        }
    } catch (const std::exception& e) {
        log::warning("The quarantine record {} cannot be removed: {}", path_text(record_path),
                     e.what());
    }
    return !is_companion(path_text(destination.filename()));
}

// Returns midnight at the start of the day named right after the failed folder in the path. A
// folder that looks like a date but does not parse gives nothing, and the caller turns to the
// recorded time.
std::optional<LocalTime> FailedFiles::quarantine_day(const fs::path& record_path) const {
    const auto parts = components(record_path.lexically_relative(base_path() / SYSTEM_DIR_NAME));
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == FAILED_DIR_NAME && is_date_shaped(parts[i + 1])) {
            const auto day = parse_date(parts[i + 1]);
            return day ? std::optional<LocalTime>(LocalTime{*day}) : std::nullopt;
        }
    }
    return std::nullopt;
}

void FailedFiles::remove_empty_quarantine_dirs() const {
    std::vector<fs::path> folders;
    for (const auto& entry : fs::recursive_directory_iterator(quarantine_root())) {
        if (platform::entry_kind(entry.path()) == platform::EntryKind::Folder) {
            folders.push_back(entry.path());
        }
    }
    std::sort(folders.begin(), folders.end(), [](const fs::path& a, const fs::path& b) {
        return components(a).size() > components(b).size();
    });
    for (const auto& folder : folders) {
        std::error_code ec;
        if (fs::is_empty(folder, ec) && !ec) {
            fs::remove(folder, ec);
        }
    }
}

int FailedFiles::get_failed_files_count() {
    try {
        const fs::path root = quarantine_root();
        // A quarantine refused as a link holds none of this client's documents.
        try {
            open_working_folder(config_, root, false);
        } catch (const OSError&) {
            return 0;
        }
        int count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            const std::string name = path_text(entry.path().filename());
            if (platform::entry_kind(entry.path()) == platform::EntryKind::File &&
                name != RECORD_FILE_NAME && !is_companion(name)) {
                ++count;
            }
        }
        return count;
    } catch (const std::exception& e) {
        log::debug("Failed files count failed: {}", e.what());
        return 0;
    }
}

}  // namespace tarvel::core
