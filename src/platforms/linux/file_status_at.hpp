#pragma once
// FileStatus of a name relative to a folder descriptor, for the platform's own files.
#include <filesystem>
#include <optional>

#include "platforms/base/exclusive_file.hpp"

namespace tarvel::platform {

// The name relative to the folder open as folder_fd (AT_FDCWD: the current folder, or an
// absolute name), without following a link; shown names it in errors. None when the
// name is free. Throws OSError for other failures.
std::optional<FileStatus> status_at(int folder_fd, const char* name,
                                    const std::filesystem::path& shown);

}  // namespace tarvel::platform
