#pragma once
// The two primitives of every read-modify-write of a file shared between processes: a
// cross-process lock beside the file, and the publication of a whole file in one
// rename, so that a reader sees the old or the new content, never a part.
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>

#include "platforms/base/file_lock.hpp"

namespace tarvel::core {

inline constexpr std::chrono::seconds STORAGE_LOCK_TIMEOUT{15};

// Held for the scope's life; released also when the scope ends with an error.
class StorageLock {
  public:
    explicit StorageLock(platform::FileLock lock) : lock_(std::move(lock)) {}

  private:
    platform::FileLock lock_;
};

// Locks "<path>.lock" (created when missing, kept after release), creating the
// parent folder first. Throws LockTimeout "Timed out waiting for the lock on <path>"
// when another holder keeps it for 15 seconds.
[[nodiscard]] StorageLock storage_lock(const std::filesystem::path& path);

// Replaces the file by what the writer writes, through a hidden temporary file in the
// same folder. Takes no lock. On any failure the target keeps its old content, the
// temporary file is removed and the error is passed on.
void atomic_write(const std::filesystem::path& path,
                  const std::function<void(std::ostream&)>& writer);

// The JSON text of the value (indent 2, members in order, non-ASCII as "\u" escapes,
// no final line break), published with atomic_write.
void write_json(const std::filesystem::path& path, const nlohmann::ordered_json& value);

}  // namespace tarvel::core
