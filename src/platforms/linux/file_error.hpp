#pragma once
// The failures of operations that give a file a new name.
#include <filesystem>
#include <string_view>

namespace tarvel::platform {

// FileExistsError for EEXIST (the name is taken), OSError for every other error.
[[noreturn]] void throw_file_error(int error, std::string_view what,
                                   const std::filesystem::path& path);

// True for the answers of file systems without a non-replacing rename (some network
// and FUSE file systems).
bool rename_unsupported(int error);

}  // namespace tarvel::platform
