#pragma once
// A regular file held open for reading, never opened through a symbolic link. It reads
// what was opened whatever becomes of its name, from any offset, so that a request can
// send it again from its start without opening anything anew.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "common/error.hpp"

namespace tarvel::platform {

class ReadOnlyFile {
  public:
    // Throws OSError "Cannot open <path>: <reason>" for a missing or unreadable file, a
    // link, or anything that is no regular file.
    static ReadOnlyFile open(const std::filesystem::path& path);
    ReadOnlyFile(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile& operator=(ReadOnlyFile&& other) noexcept;
    ReadOnlyFile(const ReadOnlyFile&) = delete;
    ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;
    ~ReadOnlyFile();

    // The size at opening.
    std::uint64_t size() const;
    // Reads up to count bytes from offset into buffer, fewer only where the file ends.
    // Throws OSError.
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t count) const;

  private:
    // The platform's file, which OpenFolder opens relative to the folder it holds.
    friend class OpenFolder;
    struct Impl;
    explicit ReadOnlyFile(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::platform
