#include "core/upload/folder_importer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/folder_paths.hpp"
#include "core/upload/pending_companions.hpp"
#include "core/upload/upload_folders.hpp"
#include "core/upload/working_folders.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/file_sync.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view TEMPORARY_PREFIX = ".tarvel-";
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";

// A failure while settling the journal ends the whole run rather than one mapping, so
// it travels past the mappings' handlers (which catch std::exception) and is rethrown
// as it was at the top.
struct JournalFailure {
    std::exception_ptr error;
};

std::int64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// Names the watcher never stages: hidden files and temporary files.
bool never_moved(std::string_view name) {
    return name.starts_with('.') || ends_with_ignoring_case(name, TEMPORARY_SUFFIX);
}

// Exists in any form, also as a dangling symbolic link.
bool entry_exists(const fs::path& path) {
    return platform::entry_kind(path) != platform::EntryKind::Missing;
}

bool is_plain_file(const fs::path& path) {
    return platform::entry_kind(path) == platform::EntryKind::File;
}

std::string partner_of(const std::string& name) {
    if (ends_with_ignoring_case(name, COMPANION_SUFFIX)) {
        return name.substr(0, name.size() - COMPANION_SUFFIX.size());
    }
    return name + std::string(COMPANION_SUFFIX);
}

fs::path temporary_beside(const fs::path& dest) {
    std::string id = crypto::uuid4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return dest.parent_path() / fmt::format("{}{}{}", TEMPORARY_PREFIX, id, TEMPORARY_SUFFIX);
}

std::ifstream open_for_reading(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw OSError(fmt::format("Cannot read {}", path_text(path)));
    }
    return in;
}

// A buffer of IMPORT_CHUNK_BYTES left as it comes: most files are far smaller, and
// filling a chunk's worth of memory for each would cost more than reading them.
std::unique_ptr<char[]> chunk_buffer() {
    return std::make_unique_for_overwrite<char[]>(IMPORT_CHUNK_BYTES);
}

// Reads the next chunk into the buffer; empty at the end. Throws OSError for a read
// error (a share that dropped).
std::string_view read_chunk(std::ifstream& in, char* buffer, const fs::path& path) {
    in.read(buffer, static_cast<std::streamsize>(IMPORT_CHUNK_BYTES));
    if (in.bad()) {
        throw OSError(fmt::format("Cannot read {}", path_text(path)));
    }
    return {buffer, static_cast<std::size_t>(in.gcount())};
}

std::string read_text(const fs::path& path) {
    std::ifstream in = open_for_reading(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string text_of(const json& record, const char* key) {
    if (!record.contains(key) || !record[key].is_string()) {
        throw ValueError(fmt::format("Invalid folder mapping: {}", record.dump()));
    }
    return record[key].get<std::string>();
}

bool cancelled(const CancelEvent* cancel) {
    return cancel != nullptr && cancel->is_set();
}

// The digest of a copy in the folder, read without following a link. Throws OSError.
std::string digest_of_copy(const platform::OpenFolder& folder, const std::string& name) {
    crypto::Sha256 hash;
    folder.read_file(name, [&](std::string_view chunk) { hash.update(chunk); });
    return hash.hex_digest();
}

// True when the folder holds a plain file of that name with that digest; a link, a
// missing or an unreadable file holds no copy.
bool holds_copy(const platform::OpenFolder& folder, const std::string& name,
                const std::string& expected) {
    try {
        return digest_of_copy(folder, name) == expected;
    } catch (const OSError& e) {
        log::debug("No verified copy {}: {}", name, e.what());
        return false;
    }
}

}  // namespace

Fingerprint fingerprint(const fs::path& path) {
    const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return Fingerprint{fs::file_size(path), nanoseconds_since_epoch(modified)};
}

std::string digest(const fs::path& path) {
    std::ifstream in = open_for_reading(path);
    crypto::Sha256 hash;
    const auto buffer = chunk_buffer();
    for (auto chunk = read_chunk(in, buffer.get(), path); !chunk.empty();
         chunk = read_chunk(in, buffer.get(), path)) {
        hash.update(chunk);
    }
    return hash.hex_digest();
}

void publish(const platform::OpenFolder& folder, const std::string& temporary,
             const std::string& destination) {
    folder.rename_no_replace(temporary, folder, destination);
}

FolderImporter::FolderImporter(const ConfigFact& settings, Clock clock, ImportStepHook on_step)
    : settings_(settings),
      clock_(std::move(clock)),
      on_step_(std::move(on_step)),
      journal_path_(settings.user_config_file.parent_path() / IMPORT_JOURNAL_NAME) {}

int FolderImporter::run(const CancelEvent* cancel) {
    last_errors_.clear();
    group_.clear();
    group_bytes_ = 0;
    destination_texts_ = 0;
    const StorageLock lock = storage_lock(journal_path_);
    journal_ = read_journal();
    journal_stale_ = false;
    try {
        settle_journal();
        const json mappings = read_mappings();
        int moved = 0;
        for (const auto& record : mappings) {
            try {
                Flow flow = import_folder(prepare(record), {}, cancel, moved);
                if (flow == Flow::GO_ON) {
                    flow = commit_group(cancel, moved);
                }
                if (flow == Flow::CANCELLED) {
                    break;
                }
            } catch (const std::exception& e) {
                group_.clear();
                group_bytes_ = 0;
                log::warning("Folder import failed: {}", e.what());
                note(e.what());
            }
        }
        if (journal_stale_) {
            write_journal();
        }
        return moved;
    } catch (const JournalFailure& failure) {
        std::rethrow_exception(failure.error);
    }
}

std::vector<ImportJournalEntry> parse_import_journal(std::string_view text,
                                                     std::string_view source) {
    const json entries = parse_json(text, source);
    const auto invalid = [&] {
        return ValueError(fmt::format("Invalid import journal: {}", source));
    };
    if (!entries.is_array()) {
        throw invalid();
    }
    std::vector<ImportJournalEntry> journal;
    try {
        for (const auto& entry : entries) {
            const json& print = entry.at("fingerprint");
            // A fraction or a number beyond the fields' range has no value in them.
            if (print.size() != 2 || !print.at(0).is_number_unsigned() ||
                !print.at(1).is_number_integer() ||
                (print.at(1).is_number_unsigned() &&
                 print.at(1).get<std::uint64_t>() >
                     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))) {
                throw invalid();
            }
            journal.push_back(ImportJournalEntry{
                entry.at("source").get<std::string>(),
                entry.at("dest").get<std::string>(),
                entry.at("temporary").get<std::string>(),
                {print.at(0).get<std::uintmax_t>(), print.at(1).get<std::int64_t>()},
                entry.at("digest").get<std::string>()});
        }
    } catch (const json::exception&) {
        throw invalid();
    }
    return journal;
}

std::vector<FolderImporter::Entry> FolderImporter::read_journal() const {
    if (!entry_exists(journal_path_)) {
        return {};
    }
    return parse_import_journal(read_text(journal_path_), path_text(journal_path_));
}

void FolderImporter::write_journal() const {
    json entries = json::array();
    for (const auto& entry : journal_) {
        entries.push_back(
            {{"source", path_text(entry.source)},
             {"dest", path_text(entry.dest)},
             {"temporary", path_text(entry.temporary)},
             {"fingerprint", json::array({entry.fingerprint.size, entry.fingerprint.modified_ns})},
             {"digest", entry.digest}});
    }
    write_json(journal_path_, entries);
}

// Entries are settled oldest first, and each leaves the journal only once its files
// are in their final state, so a crash in here is settled again by the next run.
void FolderImporter::settle_journal() {
    try {
        while (!journal_.empty()) {
            settle(journal_.front());
            journal_.erase(journal_.begin());
            write_journal();
        }
    } catch (const std::exception&) {
        throw JournalFailure{std::current_exception()};
    }
}

// Unpublished: the temporary file goes and the source stays for a later run.
// Published: the source goes only while it is still exactly what was copied. The
// destination's folder is walked from the upload root without following a link: a copy
// behind one lies outside the upload tree and never stands for the source.
void FolderImporter::settle(const Entry& entry) {
    const fs::path folder_path = entry.dest.parent_path();
    std::optional<platform::OpenFolder> folder;
    try {
        folder = destination_folder(folder_path, false);
    } catch (const platform::LinkRefusedError& e) {
        log::error("Import of {} not settled: {}", path_text(entry.source), e.what());
        note(fmt::format("{} stays in its source folder: {}. Replace the link by a real folder.",
                         path_text(entry.source), e.what()));
        return;
    } catch (const OSError&) {
        if (!entry_exists(folder_path)) {
            return;  // the folder never came to be: nothing was copied
        }
        throw;
    }
    if (holds_copy(*folder, path_text(entry.dest.filename()), entry.digest) &&
        is_plain_file(entry.source) && fingerprint(entry.source) == entry.fingerprint &&
        digest(entry.source) == entry.digest) {
        fs::remove(entry.source);
        log::info("Imported: {} -> {}", path_text(entry.source), path_text(entry.dest));
    }
    // Only a temporary beside its destination is one of the importer's.
    if (entry.temporary.parent_path() == folder_path) {
        folder->remove(path_text(entry.temporary.filename()));
    }
}

json FolderImporter::read_mappings() const {
    const std::string text = settings_.get("DIRECTORIES", "folder_mappings", "[]");
    const json mappings = parse_json(text.empty() ? "[]" : text, "folder_mappings");
    if (!mappings.is_array()) {
        throw ValueError("folder_mappings must be a JSON list");
    }
    return mappings;
}

FolderImporter::Mapping FolderImporter::prepare(const json& record) const {
    if (!record.is_object()) {
        throw ValueError(fmt::format("Invalid folder mapping: {}", record.dump()));
    }
    const std::string target = safe_relative(text_of(record, "target"));
    const std::string source_text = text_of(record, "source");
    const fs::path source = normalized(source_text);
    if (overlaps(source, folder_root(settings_))) {
        throw ValueError("Import source overlaps the upload root");
    }
    std::error_code error;
    if (!fs::is_directory(source, error)) {
        throw ValueError(fmt::format("Source folder is unavailable: {}", source_text));
    }
    // The identifier names a folder of its own; one that could climb out of the target
    // (a "/" or "..") is refused by the name check.
    const std::string own_folder =
        safe_relative(fmt::format("{}{}", IMPORTED_FOLDER_PREFIX, text_of(record, "id")));
    if (own_folder.find('/') != std::string::npos) {
        throw ValueError(fmt::format("Invalid upload folder name: {}", own_folder));
    }
    return Mapping{source, UploadFolders(settings_).checked(target) / utf8_path(own_folder)};
}

struct FolderImporter::SourceFolder {
    const Mapping& mapping;
    fs::path relative;  // below the mapping's source
    platform::OpenFolder source;
    // Its target folder, made and held at its first file that may move.
    std::optional<platform::OpenFolder> target;
};

// Top-down: a folder's files before its subfolders. Hidden folders (".git") and
// symbolic links are never entered. The folder is walked from the source without
// following a link, and its files are looked at through it: each lies inside the
// source, and a folder swapped for a link since the listing fails the mapping.
FolderImporter::Flow FolderImporter::import_folder(const Mapping& mapping, const fs::path& relative,
                                                   const CancelEvent* cancel, int& moved) {
    std::vector<std::string> files;
    std::vector<fs::path> folders;
    for (const auto& item : fs::directory_iterator(mapping.source / relative)) {
        const platform::EntryKind kind = platform::entry_kind(item.path());
        std::string name = path_text(item.path().filename());
        if (kind == platform::EntryKind::Folder && !name.starts_with('.')) {
            folders.push_back(relative / utf8_path(name));
        } else if (kind == platform::EntryKind::File || kind == platform::EntryKind::Other) {
            files.push_back(std::move(name));
        }
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    {
        SourceFolder folder{mapping,
                            relative,
                            platform::OpenFolder::open_below(mapping.source, relative, false),
                            {}};
        for (const auto& name : files) {
            if (import_file(folder, name, cancel, moved) == Flow::CANCELLED) {
                return Flow::CANCELLED;
            }
        }
    }
    for (const auto& folder : folders) {
        if (import_folder(mapping, folder, cancel, moved) == Flow::CANCELLED) {
            return Flow::CANCELLED;
        }
    }
    return Flow::GO_ON;
}

FolderImporter::Flow FolderImporter::import_file(SourceFolder& folder, const std::string& name,
                                                 const CancelEvent* cancel, int& moved) {
    if (cancelled(cancel)) {
        return Flow::CANCELLED;
    }
    if (never_moved(name)) {
        return Flow::GO_ON;
    }
    const fs::path file = folder.mapping.source / folder.relative / utf8_path(name);
    // One unreadable file must not hold back the others of its folder.
    std::optional<Candidate> candidate;
    try {
        // Gone since the listing, or no document: sockets, pipes and devices are none, and
        // reading a pipe would block.
        const auto status = folder.source.status(name);
        if (!status || !status->regular || !settled(folder.source, name, *status)) {
            return Flow::GO_ON;
        }
        const std::string partner = partner_of(name);
        if (const auto other = folder.source.status(partner);
            other && !(other->regular ? settled(folder.source, partner, *other)
                                      : settled(file.parent_path() / utf8_path(partner)))) {
            return Flow::GO_ON;
        }
        const fs::path dest = folder.mapping.target_folder / folder.relative / utf8_path(name);
        if (!folder.target) {
            folder.target = destination_folder(dest.parent_path(), true);
        }
        if (folder.target->status(name)) {
            // A tree of taken names would fill the error line; one text per file of it
            // says enough, while every other failure is reported.
            if (destination_texts_++ < MAX_DESTINATION_EXISTS_TEXTS) {
                note(fmt::format("Destination exists; source retained for a later cycle: {}",
                                 path_text(dest)));
            }
            return Flow::GO_ON;
        }
        candidate = Candidate{file, dest, {status->size, status->modified_ns}, status->changed_ns};
    } catch (const std::exception& e) {
        log::warning("Folder import failed: {}", e.what());
        note(e.what());
        return Flow::GO_ON;
    }
    return add_to_group(std::move(*candidate), cancel, moved);
}

// Old enough, and not held open for writing by another program.
bool FolderImporter::settled(const fs::path& file) const {
    const std::int64_t age = nanoseconds_since_epoch(clock_()) - fingerprint(file).modified_ns;
    return age >= IMPORT_AGE_NANOSECONDS && !settings_.platform_manager->is_file_locked(file);
}

// The same for a name in a folder held open, whose status was just taken.
bool FolderImporter::settled(const platform::OpenFolder& folder, const std::string& name,
                             const platform::FileStatus& status) const {
    const std::int64_t age = nanoseconds_since_epoch(clock_()) - status.modified_ns;
    return age >= IMPORT_AGE_NANOSECONDS &&
           !settings_.platform_manager->is_file_locked(folder, name);
}

// Still a plain file of the same size and time, and no change of status since it was
// chosen: no program can set the change time back, so a rewrite that restored size and
// time shows too.
bool FolderImporter::unchanged(const Candidate& candidate) const {
    const auto status = platform::file_status(candidate.source);
    return status && status->regular &&
           Fingerprint{status->size, status->modified_ns} == candidate.before &&
           status->changed_ns == candidate.changed_ns;
}

FolderImporter::Flow FolderImporter::add_to_group(Candidate candidate, const CancelEvent* cancel,
                                                  int& moved) {
    const std::uintmax_t bytes = candidate.before.size;
    if (!group_.empty() &&
        (group_.size() >= IMPORT_GROUP_FILES || group_bytes_ + bytes > IMPORT_GROUP_BYTES)) {
        if (commit_group(cancel, moved) == Flow::CANCELLED) {
            return Flow::CANCELLED;
        }
    }
    group_bytes_ += bytes;
    group_.push_back(std::move(candidate));
    return Flow::GO_ON;
}

// The group's moves share each step: the journal names them all before the first copy
// and holds every digest before the first copy is checked; the copies reach the disk
// together before any is published, and the new names before any source goes. The
// group's entries leave the journal with the next group's first write, or the run's
// last one; until then they settle to what is already true.
FolderImporter::Flow FolderImporter::commit_group(const CancelEvent* cancel, int& moved) {
    if (group_.empty()) {
        return Flow::GO_ON;
    }
    const std::vector<Candidate> group = std::exchange(group_, {});
    group_bytes_ = 0;
    journal_.clear();
    for (const auto& candidate : group) {
        journal_.push_back(Entry{candidate.source, candidate.dest, temporary_beside(candidate.dest),
                                 candidate.before, ""});
    }
    try {
        write_journal();
        for (const auto& candidate : group) {
            step(ImportStep::JOURNALED, candidate.source);
        }
        Folders folders;
        std::vector<bool> copied(group.size(), false);
        if (copy_group(cancel, folders, copied) == Flow::CANCELLED) {
            // The journal keeps the entries; the next run removes the partial copies.
            return Flow::CANCELLED;
        }
        write_journal();
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (copied[i]) {
                step(ImportStep::COPIED, group[i].source);
            }
        }
        const std::vector<bool> published = publish_group(group, folders, copied);
        delete_sources(group, published, moved);
        journal_.clear();
        journal_stale_ = true;
        return Flow::GO_ON;
    } catch (const std::exception&) {
        // Whatever the group left behind is undone or completed before the next file.
        settle_journal();
        throw;
    }
}

// Each source is read once: copied into its temporary file while its digest is taken.
// The folders the temporaries are made in stay held until the group is done, so that
// each temporary goes through the folder it was made in.
FolderImporter::Flow FolderImporter::copy_group(const CancelEvent* cancel, Folders& folders,
                                                std::vector<bool>& copied) {
    for (std::size_t i = 0; i < journal_.size(); ++i) {
        Entry& entry = journal_[i];
        const fs::path folder_path = entry.temporary.parent_path();
        try {
            auto folder = folders.find(folder_path);
            if (folder == folders.end()) {
                folder = folders.emplace(folder_path, destination_folder(folder_path, true)).first;
            }
            const auto source_digest =
                copy(entry.source, folder->second, path_text(entry.temporary.filename()), cancel);
            if (!source_digest) {
                return Flow::CANCELLED;
            }
            entry.digest = *source_digest;
            copied[i] = true;
        } catch (const std::exception& e) {
            discard_temporary(folders, entry);
            log::warning("Folder import failed: {}", e.what());
            note(e.what());
        }
    }
    return Flow::GO_ON;
}

void FolderImporter::discard_temporary(const Folders& folders, const Entry& entry) const {
    const auto folder = folders.find(entry.temporary.parent_path());
    if (folder == folders.end()) {
        return;
    }
    try {
        folder->second.remove(path_text(entry.temporary.filename()));
    } catch (const OSError& e) {
        log::warning("The temporary copy {} cannot be removed: {}", path_text(entry.temporary),
                     e.what());
    }
}

// A copy goes only where the source is still what was chosen and one read of the copy
// gives the digest of the source.
std::vector<bool> FolderImporter::publish_group(const std::vector<Candidate>& group,
                                                const Folders& folders, std::vector<bool> copied) {
    std::set<fs::path> in_place;
    std::set<fs::path> refused;
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (!copied[i]) {
            continue;
        }
        const Entry& entry = journal_[i];
        const fs::path folder = entry.dest.parent_path();
        const platform::OpenFolder& made_in = folders.at(folder);
        if (!in_place.contains(folder) && !refused.contains(folder)) {
            (still_in_place(folder, made_in) ? in_place : refused).insert(folder);
        }
        const std::string temporary = path_text(entry.temporary.filename());
        if (refused.contains(folder)) {
            discard_temporary(folders, entry);
            copied[i] = false;
        } else if (!unchanged(group[i]) || digest_of_copy(made_in, temporary) != entry.digest) {
            log::info("Import deferred, the file changed while it was copied: {}",
                      path_text(entry.source));
            discard_temporary(folders, entry);
            copied[i] = false;
        }
    }
    platform::sync_file_systems(std::vector<fs::path>(in_place.begin(), in_place.end()));
    std::vector<bool> published(group.size(), false);
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (!copied[i]) {
            continue;
        }
        const Entry& entry = journal_[i];
        const platform::OpenFolder& folder = folders.at(entry.dest.parent_path());
        const std::string name = path_text(entry.dest.filename());
        publish(folder, path_text(entry.temporary.filename()), name);
        folder.set_file_times(name, entry.fingerprint.modified_ns);
        published[i] = true;
    }
    // The new names must be on disk before a source can go.
    for (const auto& path : in_place) {
        folders.at(path).sync();
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (published[i]) {
            step(ImportStep::PUBLISHED, group[i].source);
        }
    }
    return published;
}

// The folder is walked once more from the upload root before anything is published in
// it: one swapped for a link, or moved away, since the copy publishes nothing, and its
// sources stay.
bool FolderImporter::still_in_place(const fs::path& folder, const platform::OpenFolder& made_in) {
    try {
        if (destination_folder(folder, false).is_same_folder(made_in)) {
            return true;
        }
        const std::string moved = fmt::format(
            "{} was moved while files were imported into it; its sources stay for a later "
            "cycle.",
            path_text(folder));
        log::warning("Folder import failed: {}", moved);
        note(moved);
    } catch (const OSError& e) {
        log::warning("Folder import failed: {}", e.what());
        note(e.what());
    }
    return false;
}

// A source that changed since it was copied stays, as the journal's recovery keeps it.
void FolderImporter::delete_sources(const std::vector<Candidate>& group,
                                    const std::vector<bool>& published, int& moved) {
    for (std::size_t i = 0; i < group.size(); ++i) {
        if (!published[i]) {
            continue;
        }
        const Entry& entry = journal_[i];
        if (unchanged(group[i])) {
            fs::remove(entry.source);
            log::info("Imported: {} -> {}", path_text(entry.source), path_text(entry.dest));
        }
        ++moved;
    }
}

// From the upload root to the folder no link is followed, and with create missing
// folders are made: a folder swapped for a link must not take a copy out of the upload
// tree while its source is deleted.
platform::OpenFolder FolderImporter::destination_folder(const fs::path& folder, bool create) const {
    return open_working_folder(settings_, folder, create);
}

std::optional<std::string> FolderImporter::copy(const fs::path& source,
                                                const platform::OpenFolder& folder,
                                                const std::string& temporary,
                                                const CancelEvent* cancel) const {
    std::ifstream in = open_for_reading(source);
    platform::ExclusiveFile out = folder.create_exclusive(temporary);
    crypto::Sha256 hash;
    const auto buffer = chunk_buffer();
    while (true) {
        if (cancelled(cancel)) {
            return std::nullopt;
        }
        const std::string_view chunk = read_chunk(in, buffer.get(), source);
        if (chunk.empty()) {
            break;
        }
        hash.update(chunk);
        out.write(chunk);
    }
    out.close();
    return hash.hex_digest();
}

void FolderImporter::note(std::string text) {
    last_errors_.push_back(std::move(text));
}

void FolderImporter::step(ImportStep point, const fs::path& source) const {
    if (on_step_) {
        on_step_(point, source);
    }
}

}  // namespace tarvel::core
