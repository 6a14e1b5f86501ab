#include "platforms/base/file_sync.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

void sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_os_error("open", path);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw_os_error(error, "fsync", path);
    }
    ::close(fd);
}

}  // namespace

void sync_file(const fs::path& path) {
    sync_path(path, 0);
}

void sync_directory(const fs::path& path) {
    sync_path(path, O_DIRECTORY);
}

void sync_file_system(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_os_error("open", path);
    }
    if (::syncfs(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw_os_error(error, "syncfs", path);
    }
    ::close(fd);
}

void remove_empty_directory(const fs::path& path) {
    if (::rmdir(path.c_str()) != 0) {
        throw_os_error("rmdir", path);
    }
}

}  // namespace tarvel::platform
