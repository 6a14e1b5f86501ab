#pragma once
// What the Linux ReadOnlyFile and ExclusiveFile hold: a descriptor and the path that
// names the file in errors. OpenFolder opens both relative to its own descriptor.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/read_only_file.hpp"
#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {

struct ReadOnlyFile::Impl {
    UniqueFd fd;
    std::uint64_t size = 0;
    std::filesystem::path path;

    // The name relative to the folder open as folder_fd (AT_FDCWD: the current folder,
    // or an absolute name); shown names the file in errors.
    static std::unique_ptr<Impl> open_at(int folder_fd, const std::string& name,
                                         const std::filesystem::path& shown);
};

struct ExclusiveFile::Impl {
    UniqueFd fd;
    std::filesystem::path path;

    // Creates the name relative to the folder open as folder_fd, only while it is free.
    static std::unique_ptr<Impl> create_at(int folder_fd, const std::string& name,
                                           const std::filesystem::path& shown);
};

}  // namespace tarvel::platform
