#include "platforms/base/entry_kind.hpp"

#include <sys/stat.h>

#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {

EntryKind entry_kind(const std::filesystem::path& path, std::error_code& error) noexcept {
    error.clear();
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) {
            error.assign(errno, std::generic_category());
        }
        return EntryKind::Missing;
    }
    if (S_ISLNK(status.st_mode)) {
        return EntryKind::Link;
    }
    if (S_ISDIR(status.st_mode)) {
        return EntryKind::Folder;
    }
    return S_ISREG(status.st_mode) ? EntryKind::File : EntryKind::Other;
}

EntryKind entry_kind(const std::filesystem::path& path) {
    std::error_code error;
    const EntryKind kind = entry_kind(path, error);
    if (error) {
        throw_os_error(error.value(), "lstat", path);
    }
    return kind;
}

}  // namespace tarvel::platform
