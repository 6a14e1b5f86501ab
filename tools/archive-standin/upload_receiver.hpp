#pragma once
// One multiple-upload request: streams each file part to a temporary file while the
// body arrives, then moves the safe, accepted files into the archive.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::standin {

// The archive-relative folder for a client's "RelativeFolderPath", or nothing when it
// could leave the archive or name it ambiguously: empty, absolute, a backslash, a
// control character, or an empty, "." or ".." component.
std::optional<std::filesystem::path> safe_folder(std::string_view text);
// A plain file name: not empty, not "." or "..", no "/", backslash or control character.
bool safe_file_name(std::string_view name);

struct ReceivedFile {
    std::size_t index = 0;
    std::string name;
    std::optional<std::string> folder;
    std::optional<std::string> type;
    std::string content_type;
    std::uintmax_t size = 0;
    bool success = false;
    std::optional<std::string> error;
};

class UploadReceiver {
  public:
    using Refusal = std::function<std::optional<std::string>(const std::string& file_name)>;

    UploadReceiver(std::filesystem::path archive_dir, std::filesystem::path incoming_dir);
    // Removes the temporary files of parts never placed (an aborted request).
    ~UploadReceiver();
    UploadReceiver(const UploadReceiver&) = delete;
    UploadReceiver& operator=(const UploadReceiver&) = delete;

    // A piece of one form field as the multipart parser hands it over; offset 0 starts
    // the field. Fields other than "Files[<i>].File", "Files[<i>].RelativeFolderPath"
    // and "files[<i>].Type" are ignored.
    void on_data(std::string_view key, const char* filename, const char* content_type,
                 std::string_view data, std::uint64_t offset);

    // Decides every file in index order and moves the accepted ones to
    // archive/<folder>/<name>, replacing an older file of that name.
    std::vector<ReceivedFile> finish(const Refusal& refusal);

  private:
    struct Part {
        std::optional<std::string> name;  // set once the file part began
        std::string content_type;
        std::filesystem::path temporary;
        std::ofstream out;
        std::uintmax_t size = 0;
        std::optional<std::string> folder;
        std::optional<std::string> type;
        bool oversized_field = false;
    };
    void begin_file(Part& part, const char* filename, const char* content_type);
    static void discard(Part& part);
    std::optional<std::string> place(Part& part, const std::filesystem::path& folder);

    std::filesystem::path archive_dir_;
    std::filesystem::path incoming_dir_;
    std::map<std::size_t, Part> parts_;
};

}  // namespace tarvel::standin
