#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "platforms/base/file_lock.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    // flock needs no write access, so accounts that may only read the lock file can
    // still take part.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw_os_error("open", path);
    }
    int result = 0;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return std::nullopt;
        }
        throw_os_error(error, "flock", path);
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

// Closing the only descriptor of the open file releases the lock.
FileLock::~FileLock() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

}  // namespace tarvel::platform
