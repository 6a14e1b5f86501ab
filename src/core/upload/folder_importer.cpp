#include "core/upload/folder_importer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/folder_paths.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/upload_folders.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/file_sync.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view TEMPORARY_PREFIX = ".tarvel-";
constexpr std::string_view TEMPORARY_SUFFIX = ".tmp";
constexpr std::string_view COMPANION_SUFFIX = ".dx_";

// A failure while settling the journal ends the whole run rather than one mapping, so
// it travels past the mappings' handlers (which catch std::exception) and is rethrown
// as it was at the top.
struct JournalFailure {
    std::exception_ptr error;
};

std::int64_t nanoseconds_since_epoch(std::chrono::system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
    return name.size() >= suffix.size() &&
           to_lower(name.substr(name.size() - suffix.size())) == to_lower(suffix);
}

// Names the watcher never stages: hidden files and temporary files.
bool never_moved(std::string_view name) {
    return name.starts_with('.') || ends_with_ignoring_case(name, TEMPORARY_SUFFIX);
}

bool lies_inside(const fs::path& path, const fs::path& folder) {
    const fs::path relative = path.lexically_relative(folder);
    return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// Exists in any form, also as a dangling symbolic link.
bool entry_exists(const fs::path& path) {
    return fs::exists(fs::symlink_status(path));
}

bool is_plain_file(const fs::path& path) {
    return fs::is_regular_file(fs::symlink_status(path));
}

fs::path partner_of(const fs::path& file) {
    const std::string name = file.filename().string();
    if (ends_with_ignoring_case(name, COMPANION_SUFFIX)) {
        return file.parent_path() / name.substr(0, name.size() - COMPANION_SUFFIX.size());
    }
    return file.parent_path() / (name + std::string(COMPANION_SUFFIX));
}

fs::path temporary_beside(const fs::path& dest) {
    std::string id = crypto::uuid4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return dest.parent_path() / fmt::format("{}{}{}", TEMPORARY_PREFIX, id, TEMPORARY_SUFFIX);
}

std::ifstream open_for_reading(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw OSError(fmt::format("Cannot read {}", path.string()));
    }
    return in;
}

// Reads the next chunk; false at the end. Throws OSError for a read error (a share
// that dropped).
bool read_chunk(std::ifstream& in, std::string& buffer, const fs::path& path) {
    buffer.resize(IMPORT_CHUNK_BYTES);
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.bad()) {
        throw OSError(fmt::format("Cannot read {}", path.string()));
    }
    buffer.resize(static_cast<std::size_t>(in.gcount()));
    return !buffer.empty();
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

}  // namespace

Fingerprint fingerprint(const fs::path& path) {
    const auto modified = std::chrono::file_clock::to_sys(fs::last_write_time(path));
    return Fingerprint{fs::file_size(path), nanoseconds_since_epoch(modified)};
}

std::string digest(const fs::path& path) {
    std::ifstream in = open_for_reading(path);
    crypto::Sha256 hash;
    std::string buffer;
    while (read_chunk(in, buffer, path)) {
        hash.update(buffer);
    }
    return hash.hex_digest();
}

void publish(const fs::path& temporary, const fs::path& destination) {
    platform::rename_no_replace(temporary, destination);
}

FolderImporter::FolderImporter(const ConfigFact& settings, Clock clock, ImportStepHook on_step)
    : settings_(settings),
      clock_(std::move(clock)),
      on_step_(std::move(on_step)),
      journal_path_(settings.user_config_file.parent_path() / IMPORT_JOURNAL_NAME) {}

int FolderImporter::run(const CancelEvent* cancel) {
    last_errors_.clear();
    const StorageLock lock = storage_lock(journal_path_);
    journal_ = read_journal();
    try {
        settle_journal();
        const json mappings = read_mappings();
        int moved = 0;
        for (const auto& record : mappings) {
            try {
                if (import_folder(prepare(record), {}, cancel, moved) == Flow::CANCELLED) {
                    break;
                }
            } catch (const std::exception& e) {
                log::warning("Folder import failed: {}", e.what());
                note(e.what());
            }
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
            if (print.size() != 2) {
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
    return parse_import_journal(read_text(journal_path_), journal_path_.string());
}

void FolderImporter::write_journal() const {
    json entries = json::array();
    for (const auto& entry : journal_) {
        entries.push_back(
            {{"source", entry.source.string()},
             {"dest", entry.dest.string()},
             {"temporary", entry.temporary.string()},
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
// Published: the source goes only while it is still exactly what was copied.
void FolderImporter::settle(const Entry& entry) const {
    const bool published = entry_exists(entry.dest);
    if (!published && entry_exists(entry.temporary)) {
        fs::remove(entry.temporary);
    }
    // A symbolic link at the destination holds no copy, whatever its target reads.
    if (published && is_plain_file(entry.dest) && digest(entry.dest) == entry.digest &&
        is_plain_file(entry.source) && fingerprint(entry.source) == entry.fingerprint &&
        digest(entry.source) == entry.digest) {
        fs::remove(entry.source);
        log::info("Imported: {} -> {}", entry.source.string(), entry.dest.string());
    }
    if (entry_exists(entry.temporary)) {
        fs::remove(entry.temporary);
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
    return Mapping{source, UploadFolders(settings_).checked(target) / own_folder};
}

// Top-down: a folder's files before its subfolders. Hidden folders (".git") and
// symbolic links are never entered.
FolderImporter::Flow FolderImporter::import_folder(const Mapping& mapping, const fs::path& relative,
                                                   const CancelEvent* cancel, int& moved) {
    std::vector<fs::path> files;
    std::vector<fs::path> folders;
    for (const auto& item : fs::directory_iterator(mapping.source / relative)) {
        const fs::file_status status = item.symlink_status();
        const std::string name = item.path().filename().string();
        if (fs::is_directory(status) && !name.starts_with('.')) {
            folders.push_back(relative / name);
        } else if (!fs::is_symlink(status) && !fs::is_directory(status)) {
            files.push_back(item.path());
        }
    }
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    for (const auto& file : files) {
        if (import_file(mapping, file, cancel, moved) == Flow::CANCELLED) {
            return Flow::CANCELLED;
        }
    }
    for (const auto& folder : folders) {
        if (import_folder(mapping, folder, cancel, moved) == Flow::CANCELLED) {
            return Flow::CANCELLED;
        }
    }
    return Flow::GO_ON;
}

FolderImporter::Flow FolderImporter::import_file(const Mapping& mapping, const fs::path& file,
                                                 const CancelEvent* cancel, int& moved) {
    if (cancelled(cancel)) {
        return Flow::CANCELLED;
    }
    if (never_moved(file.filename().string())) {
        return Flow::GO_ON;
    }
    std::error_code error;
    const fs::path resolved = fs::canonical(file, error);
    if (error) {
        return Flow::GO_ON;  // gone since the folder was listed
    }
    if (!lies_inside(resolved, mapping.source)) {
        throw ValueError(
            fmt::format("Import file lies outside its source folder: {}", file.string()));
    }
    // Sockets, pipes and devices are no documents, and reading a pipe would block.
    if (!is_plain_file(file)) {
        return Flow::GO_ON;
    }
    // One unreadable file must not hold back the others of its folder.
    std::optional<std::string> failure;
    Flow flow = Flow::GO_ON;
    try {
        if (!settled(file) || (entry_exists(partner_of(file)) && !settled(partner_of(file)))) {
            return Flow::GO_ON;
        }
        const fs::path dest = mapping.target_folder / file.lexically_relative(mapping.source);
        fs::create_directories(dest.parent_path());
        if (entry_exists(dest)) {
            note(fmt::format("Destination exists; source retained for a later cycle: {}",
                             dest.string()));
            return Flow::GO_ON;
        }
        flow = move(file, dest, cancel, moved);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure) {
        // Whatever the move left behind is undone before the next file.
        settle_journal();
        log::warning("Folder import failed: {}", *failure);
        note(*failure);
    }
    return flow;
}

// Old enough, and not held open for writing by another program.
bool FolderImporter::settled(const fs::path& file) const {
    const std::int64_t age = nanoseconds_since_epoch(clock_()) - fingerprint(file).modified_ns;
    return age >= IMPORT_AGE_NANOSECONDS && !settings_.platform_manager->is_file_locked(file);
}

FolderImporter::Flow FolderImporter::move(const fs::path& file, const fs::path& dest,
                                          const CancelEvent* cancel, int& moved) {
    const Fingerprint before = fingerprint(file);
    journal_.push_back(Entry{file, dest, temporary_beside(dest), before, digest(file)});
    const Entry& entry = journal_.back();
    write_journal();
    step(ImportStep::JOURNALED, file);

    if (!copy(file, entry.temporary, cancel)) {
        // The journal keeps the entry; the next run removes the partial copy.
        return Flow::CANCELLED;
    }
    step(ImportStep::COPIED, file);
    if (fingerprint(file) != before || digest(entry.temporary) != entry.digest) {
        log::info("Import deferred, the file changed while it was copied: {}", file.string());
        settle_journal();
        return Flow::GO_ON;
    }
    publish(entry.temporary, dest);
    platform::set_file_times(dest, before.modified_ns);
    // The new name must be on disk before the source can go.
    platform::sync_directory(dest.parent_path());
    step(ImportStep::PUBLISHED, file);
    settle_journal();
    ++moved;
    return Flow::GO_ON;
}

bool FolderImporter::copy(const fs::path& source, const fs::path& temporary,
                          const CancelEvent* cancel) const {
    std::ifstream in = open_for_reading(source);
    platform::ExclusiveFile out = platform::ExclusiveFile::create(temporary);
    std::string buffer;
    while (true) {
        if (cancelled(cancel)) {
            return false;
        }
        if (!read_chunk(in, buffer, source)) {
            break;
        }
        out.write(buffer);
    }
    out.sync();
    out.close();
    return true;
}

void FolderImporter::note(std::string text) {
    if (last_errors_.size() < MAX_IMPORT_ERRORS) {
        last_errors_.push_back(std::move(text));
    }
}

void FolderImporter::step(ImportStep point, const fs::path& source) const {
    if (on_step_) {
        on_step_(point, source);
    }
}

}  // namespace tarvel::core
