#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <utility>

#include "platforms/base/file_lock.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {

// Closing the only descriptor of the open file releases the lock.
struct FileLock::Impl {
    UniqueFd fd;
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    // flock needs no write access, so accounts that may only read the lock file can
    // still take part.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!fd) {
        throw_os_error("open", path);
    }
    const int result = retry_interrupted([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); });
    if (result != 0) {
        if (errno == EWOULDBLOCK) {
            return std::nullopt;
        }
        throw_os_error("flock", path);
    }
    return FileLock(std::make_unique<Impl>(Impl{std::move(fd)}));
}

FileLock::FileLock(FileLock&& other) noexcept = default;
FileLock& FileLock::operator=(FileLock&& other) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace tarvel::platform
