#include "platforms/base/open_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

#include "platforms/base/exclusive_file.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void throw_file_error(int error, std::string_view what, const fs::path& path) {
    if (error == EEXIST) {
        throw FileExistsError(fmt::format("[Errno {}] {}: '{}' ({})", error, std::strerror(error),
                                          path.string(), what));
    }
    throw_os_error(error, what, path);
}

// File systems without a non-replacing rename (some network and FUSE file systems)
// answer with one of these.
bool rename_unsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP;
}

}  // namespace

OpenFolder OpenFolder::open(const fs::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_os_error("open", path);
    }
    return OpenFolder(fd, path);
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

OpenFolder::~OpenFolder() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void OpenFolder::rename_no_replace(const std::string& name, const OpenFolder& to,
                                   const std::string& to_name) const {
    if (::renameat2(fd_, name.c_str(), to.fd_, to_name.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (!rename_unsupported(errno)) {
        throw_file_error(errno, "rename", to.path_ / to_name);
    }
    // linkat() refuses a taken name. Should the old name stay, the new one goes again:
    // one file under two names would be staged twice.
    if (::linkat(fd_, name.c_str(), to.fd_, to_name.c_str(), 0) != 0) {
        throw_file_error(errno, "link", to.path_ / to_name);
    }
    if (::unlinkat(fd_, name.c_str(), 0) != 0) {
        const int error = errno;
        ::unlinkat(to.fd_, to_name.c_str(), 0);
        throw_os_error(error, "unlink", path_ / name);
    }
}

void OpenFolder::write_file(const std::string& name, std::string_view data) const {
    int fd = -1;
    do {
        fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_os_error("open", path_ / name);
    }
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            const int error = errno;
            ::close(fd);
            throw_os_error(error, "write", path_ / name);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0 && errno != EINTR) {
        throw_os_error("close", path_ / name);
    }
}

}  // namespace tarvel::platform
