#pragma once
// What the Windows ReadOnlyFile and ExclusiveFile hold: a handle and the path that
// names the file in errors. OpenFolder opens both relative to its own folder handle.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/read_only_file.hpp"
#include "platforms/windows/unique_handle.hpp"

namespace tarvel::platform {

struct ReadOnlyFile::Impl {
    UniqueHandle handle;
    std::uint64_t size = 0;
    std::filesystem::path path;

    // The name relative to the folder open as folder; shown names the file in errors.
    static std::unique_ptr<Impl> open_at(HANDLE folder, const std::string& name,
                                         const std::filesystem::path& shown);
};

struct ExclusiveFile::Impl {
    UniqueHandle handle;
    std::filesystem::path path;

    // Creates the name relative to the folder open as folder, only while it is free.
    static std::unique_ptr<Impl> create_at(HANDLE folder, const std::string& name,
                                           const std::filesystem::path& shown);
};

}  // namespace tarvel::platform
