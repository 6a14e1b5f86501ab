/*
 * Collects the file parts and text fields of one multipart request, grouped by the index in their
 * keys, and answers with one result per index. Pieces go to on_data first, which writes file bytes
 * to a uniquely named temporary file and keeps the text fields in memory. Then finish checks each
 * group and renames an accepted file into the archive. Client-supplied names and folders become
 * part of a path only after those checks, and discard deletes whatever was not moved.
 */
#include "upload_receiver.hpp"

#include <algorithm>
#include <regex>
#include <system_error>

#include "session_store.hpp"

namespace tarvel::standin {
namespace fs = std::filesystem;
namespace {

// Text fields are short in every real request; a longer one is refused, not kept.
constexpr std::size_t MAX_FIELD_CHARS = 4096;

bool has_control_character(std::string_view text) {
    // The cast matters where char is signed: UTF-8 bytes above 127 would be negative there and
    // count as control characters.
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 32 || c == 127; });
}

enum class Field { FILE, FOLDER, TYPE };

std::optional<std::pair<std::size_t, Field>> parse_key(std::string_view key) {
    // Six digits at most keep std::stoul from overflowing. Matching is case-sensitive, so
    // "Files[12].File" gives 12 and FILE, while "files[12].Type" gives 12 and TYPE.
    static const std::regex pattern(
        R"(^(?:Files\[(\d{1,6})\]\.(File|RelativeFolderPath)|files\[(\d{1,6})\]\.Type)$)");
    std::match_results<std::string_view::const_iterator> match;
    if (!std::regex_match(key.begin(), key.end(), match, pattern)) {
        return std::nullopt;
    }
    // Group 3 takes part only in the Type alternative; otherwise group 1 holds the index.
    if (match[3].matched) {
        return std::pair{std::stoul(match[3].str()), Field::TYPE};
    }
    return std::pair{std::stoul(match[1].str()), match[2] == "File" ? Field::FILE : Field::FOLDER};
}

void append_field(std::optional<std::string>& value, bool& oversized, std::string_view data,
                  std::uint64_t offset) {
    if (offset == 0 || !value) {
        value.emplace();
    }
    // A piece that would pass the limit is dropped whole, and the flag stays set even if the field
    // starts again.
    if (value->size() + data.size() > MAX_FIELD_CHARS) {
        oversized = true;
        return;
    }
    value->append(data);
}

}  // namespace

std::optional<fs::path> safe_folder(std::string_view text) {
    if (text.empty() || text.front() == '/' || text.find('\\') != std::string_view::npos ||
        has_control_character(text)) {
        return std::nullopt;
    }
    fs::path folder;
    std::size_t start = 0;
    // The "<=" gives a trailing slash one more round: for "a/", start reaches 2, the size, and the
    // empty part is refused. For "a/b", start ends at 4 and the loop stops.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        const std::string_view part = text.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            return std::nullopt;
        }
        folder /= std::string(part);
        start = end + 1;
    }
    return folder;
}

bool safe_file_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\") == std::string_view::npos && !has_control_character(name);
}

UploadReceiver::UploadReceiver(fs::path archive_dir, fs::path incoming_dir)
    : archive_dir_(std::move(archive_dir)), incoming_dir_(std::move(incoming_dir)) {}

UploadReceiver::~UploadReceiver() {
    for (auto& [index, part] : parts_) {
        discard(part);
    }
}

void UploadReceiver::discard(Part& part) {
    // Closed first because some platforms refuse to delete an open file. Clearing the path
    // afterwards makes a second call harmless.
    part.out.close();
    if (!part.temporary.empty()) {
        std::error_code ignored;
        fs::remove(part.temporary, ignored);
        part.temporary.clear();
    }
}

void UploadReceiver::on_data(std::string_view key, const char* filename, const char* content_type,
                             std::string_view data, std::uint64_t offset) {
    const auto parsed = parse_key(key);
    if (!parsed) {
        return;
    }
    // Creates the entry on first use, so an index with only a folder or type still gets a result,
    // "Missing file".
    Part& part = parts_[parsed->first];
    switch (parsed->second) {
        case Field::FILE:
            if (offset == 0 || !part.name) {
                begin_file(part, filename, content_type);
            }
            part.out.write(data.data(), static_cast<std::streamsize>(data.size()));
            part.size += data.size();
            break;
        case Field::FOLDER:
            append_field(part.folder, part.oversized_field, data, offset);
            break;
        case Field::TYPE:
            append_field(part.type, part.oversized_field, data, offset);
            break;
    }
}

// A repeated file part for the same index replaces the earlier one.
void UploadReceiver::begin_file(Part& part, const char* filename, const char* content_type) {
    discard(part);
    // A null filename becomes an empty name, which still marks the file part as begun; finish then
    // reports "Invalid file name".
    part.name = filename != nullptr ? filename : "";
    part.content_type = content_type != nullptr ? content_type : "";
    part.size = 0;
    part.temporary = incoming_dir_ / (random_uuid() + ".part");
    part.out = std::ofstream(part.temporary, std::ios::binary | std::ios::trunc);
}

std::vector<ReceivedFile> UploadReceiver::finish(const Refusal& refusal) {
    std::vector<ReceivedFile> files;
    for (auto& [index, part] : parts_) {
        std::optional<std::string> error;
        const auto folder = part.folder ? safe_folder(*part.folder) : std::nullopt;
        // The first failing check decides the error, and refusal is asked only about names that
        // passed safe_file_name.
        if (!part.name) {
            error = "Missing file";
        } else if (!part.folder) {
            error = "Missing RelativeFolderPath";
        } else if (part.oversized_field || !folder) {
            error = "Invalid relative folder path";
        } else if (!safe_file_name(*part.name)) {
            error = "Invalid file name";
        } else if (auto reason = refusal(*part.name)) {
            error = std::move(reason);
        } else {
            error = place(part, *folder);
        }
        // Removed before the answer goes out, so a client never sees leftovers.
        discard(part);
        const bool success = !error.has_value();
        // Still complete after discard, which touches only the stream and the temporary path.
        files.push_back(ReceivedFile{index, part.name.value_or(""), part.folder, part.type,
                                     part.content_type, part.size, success, std::move(error)});
    }
    return files;
}

// Creates the folder one component at a time so that a symbolic link inside the
// archive can never carry a file outside it.
std::optional<std::string> UploadReceiver::place(Part& part, const fs::path& folder) {
    // Closing flushes buffered bytes, and the stream's fail state persists, so a failed open or
    // earlier write also shows up here.
    part.out.close();
    if (part.out.fail()) {
        return "Storage error";
    }
    std::error_code ec;
    fs::path target = archive_dir_;
    for (const auto& component : folder) {
        target /= component;
        // Must come before create_directory, which accepts an existing link to a directory without
        // an error.
        if (fs::is_symlink(target, ec)) {
            return "Invalid relative folder path";
        }
        fs::create_directory(target, ec);
        if (ec) {
            return "Storage error";
        }
    }
    // Needs both directories on one filesystem, since a rename across filesystems fails and ends
    // as "Storage error".
    fs::rename(part.temporary, target / *part.name, ec);
    if (ec) {
        return "Storage error";
    }
    // The file now belongs to the archive; with the path cleared, the later discard has nothing to
    // delete.
    part.temporary.clear();
    return std::nullopt;
}

}  // namespace tarvel::standin
