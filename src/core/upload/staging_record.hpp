#pragma once
// The records of the upload tree: the staging record beside every staged file (its
// name plus ".metadata", saying where the file came from, when it was staged and
// whether the backend accepted it) and the record of a backup or quarantine folder.
// Each is one JSON object, written whole or not at all.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.hpp"
#include "core/runtime/config.hpp"
#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {

// Beside every staged file: its staging record, named as the file plus this ending.
inline constexpr std::string_view STAGING_RECORD_SUFFIX = ".metadata";
// The record of a backup or quarantine folder, in the folder beside its file.
inline constexpr std::string_view RECORD_FILE_NAME = "metadata.json";

// The staging record of a staged file: its path plus ".metadata".
std::filesystem::path staging_record_path(const std::filesystem::path& staged_file);
// Forces the staging records of the staged files to the disk, as one group. Staging
// writes a record without waiting for the disk; its name reaches the disk with the file
// system's next commit, which any later forced write brings about, its content only when
// the system writes it back, up to half a minute later. A power cut between the two
// leaves an empty record, so the records are forced before anything that forces a write
// (the note of a batch in flight) follows them. A record that cannot be forced is logged.
void force_staging_records(const std::vector<std::filesystem::path>& staged_files);
// The text of a record of the upload tree: one JSON object, non-ASCII as "\u" escapes;
// indent -1 writes it on one line.
std::string record_text(const nlohmann::ordered_json& record, int indent);
// Writes the record's text to the path. Throws when it cannot be written.
void write_record(const std::filesystem::path& path, const nlohmann::ordered_json& record,
                  int indent);
// Writes the record's text under the free name in the folder, whole and forced to disk
// before it takes the name, so that a crash or a power cut leaves the whole record or
// none, never an empty one. Throws FileExistsError when the name is taken, OSError.
void publish_record(const platform::OpenFolder& folder, const std::string& name,
                    std::string_view text);
// True for a staging record: a name ending in ".metadata" beside the file it belongs
// to, or one that reads as a staging record. A document of such a name is no record.
bool is_staging_record(const std::filesystem::path& path);
// True when the staging record holds the flag as true.
bool staging_record_says(const std::filesystem::path& staged_file, std::string_view flag);
// True when the staging record says the backend accepted the file.
bool is_marked_accepted(const std::filesystem::path& staged_file);
// The object in the file; none when it is missing, unreadable or not an object.
std::optional<nlohmann::ordered_json> read_record(const std::filesystem::path& path);
// As read_record, for the name in the folder, never read through a link.
std::optional<nlohmann::ordered_json> read_record(const platform::OpenFolder& folder,
                                                  const std::string& name);
// Replaces the name in the folder by a file of the text, through a hidden temporary that
// takes its place in one step; the file is returned open, to be forced to disk by the
// caller where that matters. Throws when the text cannot be written.
platform::ExclusiveFile replace_record(const platform::OpenFolder& folder, const std::string& name,
                                       const std::string& text);
// Removes the name in the folder (a file, a link or an empty folder) where it can, and
// leaves it otherwise.
void try_remove(const platform::OpenFolder& folder, const std::string& name);
// The member's text; none when it is missing or not a text.
std::optional<std::string> text_member(const nlohmann::ordered_json& record, std::string_view key);
// A record's temporary name: short, so that a record of the longest name can be
// replaced too; staging and the listings pass it over.
std::string record_temporary_name();
// The staging record's text for the file staged from source_folder (absolute) under
// name: {original_path, staged_at}, and document_accepted for a companion staged
// without its document, which the archive accepted.
std::string staging_record_text(const std::string& source_folder, std::string_view name,
                                LocalTime staged_at, bool document_accepted);
// Notes in each staging record, forced to disk, that the backend accepted the file. Each
// record is read and replaced through its folder below the staging folder temp_dir,
// walked from the upload root; a file no longer staged gets none. Failures are logged.
void mark_in_records(const ConfigFact& config, const std::filesystem::path& temp_dir,
                     const std::vector<std::filesystem::path>& staged_files);

}  // namespace tarvel::core
