/*
 * Reads, writes and marks the JSON records that accompany the files of the upload tree. Reading
 * gives none instead of throwing on a missing file or broken JSON, so callers treat both alike.
 * The writers that work through an open folder fill a file under a temporary name and then move it
 * to its final name, removing the temporary when a step fails. Marking accepted files builds on
 * the same pieces but runs in stages over the whole batch: write all temporaries, force them to
 * disk, rename them, then force the folders.
 */
#include "core/upload/staging_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <fstream>
#include <map>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "core/upload/retry_marker.hpp"
#include "core/upload/working_folders.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/file_sync.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

fs::path staging_record_path(const fs::path& staged_file) {
    fs::path record = staged_file;
    // Appends to the whole file name instead of replacing its extension, so "a.pdf" and "a.txt"
    // keep separate records, "a.pdf.metadata" and "a.txt.metadata".
    record += std::string(STAGING_RECORD_SUFFIX);
    return record;
}

void force_staging_records(const std::vector<fs::path>& staged_files) {
    std::vector<fs::path> records;
    records.reserve(staged_files.size());
    for (const auto& staged : staged_files) {
        records.push_back(staging_record_path(staged));
    }
    // A failure ends here as one warning for the group, so the caller goes on and cannot tell from
    // the return that a record was not forced.
    try {
        platform::sync_files(records);
    } catch (const std::exception& e) {
        log::warning("The staging records of {} staged files cannot all be forced to disk: {}",
                     records.size(), e.what());
    }
}

bool is_staging_record(const fs::path& path) {
    const std::string name = path_text(path.filename());
    if (!name.ends_with(STAGING_RECORD_SUFFIX)) {
        return false;
    }
    fs::path file = path;
    file.replace_filename(name.substr(0, name.size() - STAGING_RECORD_SUFFIX.size()));
    // The cheap test comes first: "a.pdf.metadata" with an "a.pdf" beside it is a record without
    // being opened.
    if (platform::entry_kind(file) != platform::EntryKind::Missing) {
        return true;
    }
    // The staged file may be gone while its record is still there; then the content decides, and
    // both members must be present as text.
    const auto record = read_record(path);
    return record && text_member(*record, "original_path") && text_member(*record, "staged_at");
}

bool staging_record_says(const fs::path& staged_file, std::string_view flag) {
    const auto record = read_record(staging_record_path(staged_file));
    if (!record) {
        return false;
    }
    const auto value = record->find(flag);
    // The type is tested before the value is taken, so a flag stored as the text "true" or the
    // number 1 counts as not set instead of throwing.
    return value != record->end() && value->is_boolean() && value->get<bool>();
}

// The flag's name must stay the same as the member that mark_in_records sets.
bool is_marked_accepted(const fs::path& staged_file) {
    return staging_record_says(staged_file, "accepted");
}

std::string record_text(const nlohmann::ordered_json& record, int indent) {
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw, and a file with such a name would get no record.
    return record.dump(indent, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

void write_record(const fs::path& path, const nlohmann::ordered_json& record, int indent) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << record_text(record, indent);
    // Buffered text may fail to reach the file only when flushed, so the stream is tested after
    // the flush, not right after the output.
    out.flush();
    if (!out) {
        throw OSError(fmt::format("Cannot write {}", path_text(path)));
    }
}

void publish_record(const platform::OpenFolder& folder, const std::string& name,
                    std::string_view text) {
    const std::string temporary = record_temporary_name();
    platform::ExclusiveFile out = folder.create_exclusive(temporary);
    try {
        out.write(text);
        out.sync();
        out.close();
        // Sync comes before the rename, so the final name never points to content still waiting to
        // be written. A taken name makes the rename throw, and the existing record stays as it
        // was.
        folder.rename_no_replace(temporary, folder, name);
    } catch (...) {
        try_remove(folder, temporary);
        throw;
    }
}

std::optional<nlohmann::ordered_json> read_record(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    // With exceptions turned off, malformed text parses to a discarded value, which is not an
    // object and so ends as none, as an array or a bare number does.
    auto record = nlohmann::ordered_json::parse(in, nullptr, false);
    if (!record.is_object()) {
        return std::nullopt;
    }
    return record;
}

std::optional<nlohmann::ordered_json> read_record(const platform::OpenFolder& folder,
                                                  const std::string& name) {
    std::string text;
    try {
        folder.read_file(name, [&](std::string_view chunk) { text += chunk; });
    } catch (const OSError&) {
        // Only OSError means "no record" here; any other exception reaches the caller.
        return std::nullopt;
    }
    auto record = nlohmann::ordered_json::parse(text, nullptr, false);
    if (!record.is_object()) {
        return std::nullopt;
    }
    return record;
}

platform::ExclusiveFile replace_record(const platform::OpenFolder& folder, const std::string& name,
                                       const std::string& text) {
    const std::string temporary = record_temporary_name();
    platform::ExclusiveFile out = folder.create_exclusive(temporary);
    try {
        out.write(text);
        folder.replace(temporary, name);
        // The handle stays open across the rename and still refers to the same file, now under its
        // final name. Nothing has been synced up to here.
        return out;
    } catch (...) {
        try_remove(folder, temporary);
        throw;
    }
}

// Called from catch blocks, so a failed removal must not replace the error being handled: an
// OSError is only logged at debug level.
void try_remove(const platform::OpenFolder& folder, const std::string& name) {
    try {
        folder.remove(name);
    } catch (const OSError& e) {
        log::debug("{} stays: {}", path_text(folder.path() / utf8_path(name)), e.what());
    }
}

std::optional<std::string> text_member(const nlohmann::ordered_json& record, std::string_view key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// A UUID in its usual form has 36 characters; without its dashes 32 remain, and the name is 44
// characters long whatever the record is called.
std::string record_temporary_name() {
    std::string id = crypto::uuid4();
    id.erase(std::remove(id.begin(), id.end(), '-'), id.end());
    return fmt::format(".tarvel-{}.tmp", id);
}

// The text record_text gives the record {original_path, staged_at}, without building
// the object: only the path needs escaping, the time is digits and separators.
// source_folder is absolute.
// A companion staged without its document, which the archive accepted, says so.
std::string staging_record_text(const std::string& source_folder, std::string_view name,
                                LocalTime staged_at, bool document_accepted) {
    // A file "retry2__a.pdf" staged from "/in" is recorded as "/in/a.pdf". Dumping it as a JSON
    // string adds the quotes and the escapes, so the format below puts none around it.
    const std::string original_path = record_text(
        nlohmann::ordered_json(source_folder + static_cast<char>(fs::path::preferred_separator) +
                               clean_retry_marker(name)),
        -1);
    // Doubled braces are literal ones for fmt. The optional last member brings its own leading
    // comma, so the object is valid JSON with or without it.
    return fmt::format(R"({{"original_path":{},"staged_at":"{}"{}}})", original_path,
                       format_timestamp_micro(staged_at),
                       document_accepted ? R"(,"document_accepted":true)" : "");
}

// Every mark is written beside its record and forced to disk before the marks take their
// records' places, all in one go: a power cut leaves each record as it was or marked,
// never an empty file (a mark renamed first and flushed later came back as zeros), and a
// crash finds the files marked as a whole or not at all, so a document and its companion
// are never parted. Each record is read and replaced through its staging folder, walked
// from the staging folder without following a link; a file no longer staged gets none.
void mark_in_records(const ConfigFact& config, const fs::path& temp_dir,
                     const std::vector<fs::path>& staged_files) {
    struct Mark {
        fs::path staged;
        // Points into the map of folders below; a std::map does not move its elements when others
        // are added, so the pointer holds while later files open more folders.
        const platform::OpenFolder* folder;
        std::string name;
        std::string temporary;
        platform::ExclusiveFile file;
    };
    std::optional<platform::OpenFolder> temp;
    try {
        temp = open_working_folder(config, temp_dir, true);
    } catch (const std::exception& e) {
        log::warning("The accepted files cannot be marked so in staging: {}", e.what());
        return;
    }
    std::vector<Mark> marks;
    std::map<fs::path, platform::OpenFolder> folders;
    for (const auto& staged : staged_files) {
        const fs::path path = staged.parent_path();
        const std::string name = path_text(staging_record_path(staged).filename());
        try {
            auto folder = folders.find(path);
            if (folder == folders.end()) {
                // Each folder is walked once and shared by its files. The path is taken relative
                // to the staging folder, so "<staging>/7/a.pdf" walks just "7".
                auto walked = temp->below(path.lexically_relative(temp->path()), false);
                folder = folders.emplace(path, std::move(walked)).first;
            }
            // A file that has left staging, or whose name is no longer a regular file, is passed
            // over, so no record is created for a file that is not there.
            const auto status = folder->second.status(path_text(staged.filename()));
            if (!status || !status->regular) {
                continue;
            }
            // The members already recorded are kept beside the new one; with no readable record
            // the mark stands alone as {"accepted":true}.
            auto record =
                read_record(folder->second, name).value_or(nlohmann::ordered_json::object());
            record["accepted"] = true;
            std::string temporary = record_temporary_name();
            platform::ExclusiveFile file = folder->second.create_exclusive(temporary);
            // Listed before the text is written, so that the handler below can find and remove the
            // temporary if the write fails.
            marks.push_back({staged, &folder->second, name, temporary, std::move(file)});
            marks.back().file.write(record_text(record, -1));
        } catch (const std::exception& e) {
            log::warning("{} was accepted but cannot be marked so in staging: {}",
                         path_text(staged), e.what());
            // An error before the listing leaves another file's mark at the back, or no mark at
            // all; comparing the path keeps that earlier mark from being thrown away.
            if (!marks.empty() && marks.back().staged == staged) {
                try_remove(*marks.back().folder, marks.back().temporary);
                marks.pop_back();
            }
        }
    }
    // Runs after all temporaries are written and before the first rename. A mark that cannot be
    // forced is dropped with its temporary, and the old record stays; the rest go on.
    std::erase_if(marks, [](Mark& mark) {
        try {
            mark.file.sync();
            mark.file.close();
            return false;
        } catch (const std::exception& e) {
            log::warning("The accepted mark of {} cannot be forced to disk: {}",
                         path_text(mark.staged), e.what());
            try_remove(*mark.folder, mark.temporary);
            return true;
        }
    });
    // What is left in the list is on disk and closed, so this loop does nothing but renames, which
    // keeps the time between the first and the last mark short.
    for (const auto& mark : marks) {
        try {
            mark.folder->replace(mark.temporary, mark.name);
        } catch (const std::exception& e) {
            log::warning("{} was accepted but cannot be marked so in staging: {}",
                         path_text(mark.staged), e.what());
            try_remove(*mark.folder, mark.temporary);
        }
    }
    // The renames change the folders, not the files, so the folders are forced as well; an error
    // in one is logged and the next is still tried.
    for (const auto& [path, folder] : folders) {
        try {
            folder.sync();
        } catch (const std::exception& e) {
            log::warning("The accepted marks in {} cannot be forced to disk: {}", path_text(path),
                         e.what());
        }
    }
}

}  // namespace tarvel::core
