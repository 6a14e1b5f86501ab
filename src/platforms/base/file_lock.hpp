#pragma once
// A cross-process lock held through its own open file.
#include <filesystem>
#include <memory>
#include <optional>

namespace tarvel::platform {

// An exclusive advisory lock on a file held through its own descriptor, so threads
// of one process exclude each other as processes do.
class FileLock {
  public:
    // Opens (creating) the file and tries the lock once without waiting; none when
    // another holder keeps it. Throws OSError when the file cannot be opened.
    static std::optional<FileLock> try_acquire(const std::filesystem::path& path);
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

  private:
    struct Impl;
    explicit FileLock(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::platform
