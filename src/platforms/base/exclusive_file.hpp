#pragma once
// The file operations of a copy that must never replace an existing file: a target
// created only when its name is free, a rename that refuses a taken name, and the
// times of the original carried over to the copy.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.hpp"

namespace tarvel::platform {

class OpenFolder;

// The name an operation was to create is taken.
TARVEL_DEFINE_ERROR(FileExistsError, OSError);

// A file this process has just created for writing; it never opens one that existed.
class ExclusiveFile {
  public:
    // Creates the file (mode 0666 less the umask). Throws FileExistsError when the name
    // is taken, also by a symbolic link, and OSError for other failures.
    static ExclusiveFile create(const std::filesystem::path& path);
    ExclusiveFile(ExclusiveFile&& other) noexcept;
    ExclusiveFile& operator=(ExclusiveFile&& other) noexcept;
    ExclusiveFile(const ExclusiveFile&) = delete;
    ExclusiveFile& operator=(const ExclusiveFile&) = delete;
    ~ExclusiveFile();

    // Writes all of the data. Throws OSError (a full disk).
    void write(std::string_view data);
    // Forces the content to the disk. Throws OSError.
    void sync();
    // Throws OSError when the system reports a late write error.
    void close();

  private:
    // The platform's file, which OpenFolder creates relative to the folder it holds.
    friend class OpenFolder;
    struct Impl;
    explicit ExclusiveFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Gives the file the new name in one step, only while that name is free, also where the
// file system's rename would replace (a hard link under the new name, then the old name
// removed). Throws FileExistsError when the name is taken, OSError for other failures.
void rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the access and the modification time of the file (not of a link's target), in
// nanoseconds since 1970-01-01 UTC. Throws OSError.
void set_file_times(const std::filesystem::path& path, std::int64_t nanoseconds);

// What one look at a name tells, without following a link.
struct FileStatus {
    bool regular = false;  // a regular file: no link, folder, pipe, socket or device
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;  // since 1970-01-01 UTC
    // The last change of content or status. No program can set it back, so it tells a
    // rewrite that restored the size and the modification time.
    std::int64_t changed_ns = 0;
};

// None when the name is free. Throws OSError for other failures.
std::optional<FileStatus> file_status(const std::filesystem::path& path);

}  // namespace tarvel::platform
