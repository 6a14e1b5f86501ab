/*
 * Sorts errno values for the callers that name files: a taken name gets its own exception type,
 * and a missing rename feature is told apart from a real failure so that they can fall back.
 */
#include "platforms/linux/file_error.hpp"

#include "platforms/base/exclusive_file.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {

void throw_file_error(int error, std::string_view what, const std::filesystem::path& path) {
    if (error == EEXIST) {
        throw FileExistsError(fmt::format("[Errno {}] {}: '{}' ({})", error, std::strerror(error),
                                          path.string(), what));
    }
    throw_os_error(error, what, path);
}

bool rename_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace tarvel::platform
