#include "platforms/base/open_folder.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <utility>

#include "platforms/base/exclusive_file.hpp"
#include "platforms/linux/file_error.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

struct OpenFolder::Impl {
    UniqueFd fd;
    fs::path path;
};

OpenFolder::OpenFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OpenFolder OpenFolder::open(const fs::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_os_error("open", path);
    }
    return OpenFolder(std::make_unique<Impl>(Impl{UniqueFd(fd), path}));
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept = default;
OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept = default;
OpenFolder::~OpenFolder() = default;

void OpenFolder::rename_no_replace(const std::string& name, const OpenFolder& to,
                                   const std::string& to_name) const {
    const int from_fd = impl_->fd.get();
    const int to_fd = to.impl_->fd.get();
    if (::renameat2(from_fd, name.c_str(), to_fd, to_name.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (!rename_unsupported(errno)) {
        throw_file_error(errno, "rename", to.impl_->path / to_name);
    }
    // linkat() refuses a taken name. Should the old name stay, the new one goes again:
    // one file under two names would be staged twice.
    if (::linkat(from_fd, name.c_str(), to_fd, to_name.c_str(), 0) != 0) {
        throw_file_error(errno, "link", to.impl_->path / to_name);
    }
    if (::unlinkat(from_fd, name.c_str(), 0) != 0) {
        const int error = errno;
        ::unlinkat(to_fd, to_name.c_str(), 0);
        throw_os_error(error, "unlink", impl_->path / name);
    }
}

void OpenFolder::write_file(const std::string& name, std::string_view data) const {
    int fd = -1;
    do {
        fd = ::openat(impl_->fd.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        throw_file_error(errno, "open", impl_->path / name);
    }
    const auto fail = [&](int error, std::string_view what) {
        ::unlinkat(impl_->fd.get(), name.c_str(), 0);
        throw_os_error(error, what, impl_->path / name);
    };
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written < 0) {
            const int error = errno;
            ::close(fd);
            fail(error, "write");
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    if (::close(fd) != 0 && errno != EINTR) {
        fail(errno, "close");
    }
}

}  // namespace tarvel::platform
