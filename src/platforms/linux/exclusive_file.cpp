#include "platforms/base/exclusive_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "platforms/linux/file_error.hpp"
#include "platforms/linux/file_handles.hpp"
#include "platforms/linux/file_status_at.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1'000'000'000;

}  // namespace

ExclusiveFile::ExclusiveFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ExclusiveFile ExclusiveFile::create(const fs::path& path) {
    return ExclusiveFile(Impl::create_at(AT_FDCWD, path.string(), path));
}

std::unique_ptr<ExclusiveFile::Impl> ExclusiveFile::Impl::create_at(int folder_fd,
                                                                    const std::string& name,
                                                                    const fs::path& shown) {
    const int fd = retry_interrupted([&] {
        return ::openat(folder_fd, name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd < 0) {
        throw_file_error(errno, "open", shown);
    }
    return std::make_unique<Impl>(Impl{UniqueFd(fd), shown});
}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept = default;
ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept = default;
ExclusiveFile::~ExclusiveFile() = default;

void ExclusiveFile::write(std::string_view data) {
    while (!data.empty()) {
        const ssize_t written =
            retry_interrupted([&] { return ::write(impl_->fd.get(), data.data(), data.size()); });
        if (written < 0) {
            throw_os_error("write", impl_->path);
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
}

void ExclusiveFile::sync() {
    if (::fsync(impl_->fd.get()) != 0) {
        throw_os_error("fsync", impl_->path);
    }
}

void ExclusiveFile::close() {
    // Released before closing so that the destructor cannot close the number again, even when this
    // throws. Linux frees the descriptor also on EINTR, so a retry could hit another thread's
    // file.
    const int fd = impl_->fd.release();
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) {
        throw_os_error("close", impl_->path);
    }
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return;
    }
    if (!rename_unsupported(errno)) {
        throw_file_error(errno, "rename", to);
    }
    // link() refuses a taken name, so the file is never under two names that differ
    // in content; a leftover old name holds the same file.
    if (::link(from.c_str(), to.c_str()) != 0) {
        throw_file_error(errno, "link", to);
    }
    if (::unlink(from.c_str()) != 0) {
        throw_os_error("unlink", from);
    }
}

void set_file_times(const fs::path& path, std::int64_t nanoseconds) {
    timespec time{};
    time.tv_sec = static_cast<time_t>(nanoseconds / NANOSECONDS_PER_SECOND);
    time.tv_nsec = static_cast<long>(nanoseconds % NANOSECONDS_PER_SECOND);
    // Division rounds towards zero, but tv_nsec must not be negative: -1,500,000,000 gives -1 s
    // and -500,000,000 ns, corrected to -2 s and 500,000,000 ns.
    if (time.tv_nsec < 0) {
        time.tv_sec -= 1;
        time.tv_nsec += NANOSECONDS_PER_SECOND;
    }
    const timespec times[2] = {time, time};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw_os_error("utimensat", path);
    }
}

std::optional<FileStatus> file_status(const fs::path& path) {
    return status_at(AT_FDCWD, path.c_str(), path);
}

}  // namespace tarvel::platform
