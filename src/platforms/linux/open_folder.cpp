/*
 * Works on the files of a folder through an open descriptor instead of through path names, so an
 * operation still reaches the same folder after that folder was renamed. Walks go down one part at
 * a time and refuse symbolic links. Moving a file tries an atomic rename first and falls back to a
 * hard link or, between file systems, to a checked copy whose source is deleted last. Operations
 * that create a file refuse a taken name and remove their own unfinished result on failure. Errors
 * leave as exceptions.
 */
#include "platforms/base/open_folder.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <utility>

#include "platforms/base/exclusive_file.hpp"
#include "platforms/linux/file_error.hpp"
#include "platforms/linux/file_handles.hpp"
#include "platforms/linux/file_status_at.hpp"
#include "platforms/linux/lock_probe.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

// System calls use the descriptor with a name relative to it. The path is the one the folder was
// opened under; it serves error texts and path() and does not follow a later rename.
struct OpenFolder::Impl {
    UniqueFd fd;
    fs::path path;
};

OpenFolder::OpenFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Links in this path are followed, since O_NOFOLLOW is not given; the refusal of links starts with
// the parts below the opened folder.
OpenFolder OpenFolder::open(const fs::path& path) {
    const int fd =
        retry_interrupted([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
    if (fd < 0) {
        throw_os_error("open", path);
    }
    return OpenFolder(std::make_unique<Impl>(Impl{UniqueFd(fd), path}));
}

OpenFolder OpenFolder::open_below(const fs::path& root, const fs::path& relative, bool create) {
    return open(root).below(relative, create);
}

// Walks part by part: "a/./b" opens a from this folder and then b from a. With create set, missing
// folders are made on the way, and those already made stay if a later part fails.
OpenFolder OpenFolder::below(const fs::path& relative, bool create) const {
    // The first folder of the walk is opened from this one: a copy of this folder's
    // descriptor is made only for a walk that goes nowhere.
    std::optional<OpenFolder> folder;
    for (const auto& part : relative) {
        const std::string name = part.string();
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            throw LinkRefusedError(
                fmt::format("{} leaves the folder {}", relative.string(), impl_->path.string()));
        }
        // The assignment happens after child() returns, so the parent's descriptor is still open
        // while the next folder is opened from it.
        folder = (folder ? *folder : *this).child(name, create);
    }
    if (folder) {
        return std::move(*folder);
    }
    // The result must own a descriptor of its own, because both objects close theirs
    // independently.
    const int fd = ::fcntl(impl_->fd.get(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        throw_os_error("fcntl", impl_->path);
    }
    return OpenFolder(std::make_unique<Impl>(Impl{UniqueFd(fd), impl_->path}));
}

OpenFolder OpenFolder::child(const std::string& name, bool create) const {
    const fs::path path = impl_->path / name;
    // EEXIST is no error here: the folder may be there already or have just been made by another
    // process. If the name belongs to something else, the open below fails. The umask reduces the
    // mode 0777.
    if (create && ::mkdirat(impl_->fd.get(), name.c_str(), 0777) != 0 && errno != EEXIST) {
        throw_os_error("mkdir", path);
    }
    const int fd = retry_interrupted([&] {
        return ::openat(impl_->fd.get(), name.c_str(),
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    });
    if (fd < 0) {
        // Kept because fstatat() below may overwrite errno.
        const int error = errno;
        struct stat status {};
        // With O_DIRECTORY and O_NOFOLLOW together, Linux reports a link as ENOTDIR, the same as a
        // plain file. The entry's own type tells the two apart, so a file gets the ordinary error
        // and a link the refusal.
        if (error == ELOOP ||
            (error == ENOTDIR &&
             ::fstatat(impl_->fd.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
             S_ISLNK(status.st_mode))) {
            throw LinkRefusedError(
                fmt::format("{} is a symbolic link and is not followed", path.string()));
        }
        throw_os_error(error, "open", path);
    }
    return OpenFolder(std::make_unique<Impl>(Impl{UniqueFd(fd), path}));
}

// Defaulted here, where Impl is a complete type, as the unique_ptr needs it to delete the object.
// A moved-from folder has no Impl and may only be assigned to or destroyed.
OpenFolder::OpenFolder(OpenFolder&& other) noexcept = default;
OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept = default;
OpenFolder::~OpenFolder() = default;

// RENAME_NOREPLACE makes the check for a taken name and the rename one atomic step. Only a file
// system without that flag gets the link-and-unlink way, in which the file briefly has both names.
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

// Both names are in this folder, and an existing to_name is replaced atomically: a reader finds
// either the old file or the new one.
void OpenFolder::replace(const std::string& name, const std::string& to_name) const {
    if (::renameat(impl_->fd.get(), name.c_str(), impl_->fd.get(), to_name.c_str()) != 0) {
        throw_os_error("rename", impl_->path / to_name);
    }
}

void OpenFolder::move_file(const std::string& name, const OpenFolder& to,
                           const std::string& to_name) const {
    if (::renameat2(impl_->fd.get(), name.c_str(), to.impl_->fd.get(), to_name.c_str(),
                    RENAME_NOREPLACE) == 0) {
        return;
    }
    // EXDEV means the folders are on different file systems, where neither a rename nor a hard
    // link can work. For other errors rename_no_replace() tries again, brings its fallback and
    // reports what remains.
    if (errno != EXDEV) {
        rename_no_replace(name, to, to_name);
        return;
    }
    // Returns only after the copy is complete and synced, so the source is not deleted before
    // that.
    copy_file(name, to, to_name);
    if (::unlinkat(impl_->fd.get(), name.c_str(), 0) != 0) {
        // Two copies would stage or upload the document twice; only the source stays.
        const int error = errno;
        ::unlinkat(to.impl_->fd.get(), to_name.c_str(), 0);
        throw_os_error(error, "unlink", impl_->path / name);
    }
}

void OpenFolder::copy_file(const std::string& name, const OpenFolder& to,
                           const std::string& to_name) const {
    const fs::path source_path = impl_->path / name;
    const int fd = retry_interrupted(
        [&] { return ::openat(impl_->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
    if (fd < 0) {
        throw_os_error("open", source_path);
    }
    const UniqueFd source(fd);
    struct stat status {};
    if (::fstat(source.get(), &status) != 0) {
        throw_os_error("fstat", source_path);
    }
    // Checked on the open descriptor, so the answer holds for the very file that is read, even if
    // the name is given to another one meanwhile.
    if (!S_ISREG(status.st_mode)) {
        throw OSError(fmt::format("{} is no regular file", source_path.string()));
    }
    // Outside the try block on purpose: if the creation fails because the name is taken, the
    // handler must not delete the file that holds it.
    ExclusiveFile copy = to.create_exclusive(to_name);
    try {
        std::array<char, 1 << 16> buffer{};
        for (;;) {
            const ssize_t got = retry_interrupted(
                [&] { return ::read(source.get(), buffer.data(), buffer.size()); });
            if (got < 0) {
                throw_os_error("read", source_path);
            }
            if (got == 0) {
                break;
            }
            copy.write(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        }
        copy.sync();
        copy.close();
        struct stat copied {};
        // Compares with the size taken before copying. A source that grew from 100 to 120 bytes
        // meanwhile gives a copy of 120 and is refused, as is a short copy.
        if (::fstatat(to.impl_->fd.get(), to_name.c_str(), &copied, AT_SYMLINK_NOFOLLOW) != 0 ||
            copied.st_size != status.st_size) {
            throw OSError(fmt::format("Copy of {} is incomplete", source_path.string()));
        }
        // The times are set after the last write, which would otherwise change the modification
        // time again.
        const std::array<timespec, 2> times{status.st_atim, status.st_mtim};
        if (::utimensat(to.impl_->fd.get(), to_name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) !=
            0) {
            throw_os_error("utimensat", to.impl_->path / to_name);
        }
        // Syncs the folder too, since the new name is stored there and not in the file.
        to.sync();
    } catch (...) {
        ::unlinkat(to.impl_->fd.get(), to_name.c_str(), 0);
        throw;
    }
}

// Hands the content over in pieces of at most 65536 bytes; an empty file leads to no call. Each
// view points into a buffer that the next read overwrites, so the callback must copy what it
// keeps. An exception from the callback ends the reading and reaches the caller.
void OpenFolder::read_file(const std::string& name,
                           const std::function<void(std::string_view chunk)>& read) const {
    const fs::path path = impl_->path / name;
    // Not blocking: opening a pipe for reading would wait for a writer.
    const int fd = retry_interrupted([&] {
        return ::openat(impl_->fd.get(), name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
    if (fd < 0) {
        throw_os_error("open", path);
    }
    const UniqueFd file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        throw_os_error("fstat", path);
    }
    if (!S_ISREG(status.st_mode)) {
        throw OSError(fmt::format("{} is no regular file", path.string()));
    }
    std::array<char, 1 << 16> buffer{};
    for (;;) {
        const ssize_t got =
            retry_interrupted([&] { return ::read(file.get(), buffer.data(), buffer.size()); });
        if (got < 0) {
            throw_os_error("read", path);
        }
        if (got == 0) {
            return;
        }
        read(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    }
}

ReadOnlyFile OpenFolder::open_for_reading(const std::string& name) const {
    return ReadOnlyFile(ReadOnlyFile::Impl::open_at(impl_->fd.get(), name, impl_->path / name));
}

// Removes a file or an empty folder. True means it was removed, false that the name did not exist;
// a folder with content throws.
bool OpenFolder::remove(const std::string& name) const {
    if (::unlinkat(impl_->fd.get(), name.c_str(), 0) == 0) {
        return true;
    }
    // Linux answers EISDIR when a folder is unlinked like a file. If this second attempt fails,
    // errno holds its reason for the test below.
    if (errno == EISDIR && ::unlinkat(impl_->fd.get(), name.c_str(), AT_REMOVEDIR) == 0) {
        return true;
    }
    if (errno != ENOENT) {
        throw_os_error("remove", impl_->path / name);
    }
    return false;
}

// Unlike remove(), this throws for a missing name and for a file.
void OpenFolder::remove_empty_folder(const std::string& name) const {
    if (::unlinkat(impl_->fd.get(), name.c_str(), AT_REMOVEDIR) != 0) {
        throw_os_error("rmdir", impl_->path / name);
    }
}

ExclusiveFile OpenFolder::create_exclusive(const std::string& name) const {
    return ExclusiveFile(ExclusiveFile::Impl::create_at(impl_->fd.get(), name, impl_->path / name));
}

void OpenFolder::set_file_times(const std::string& name, std::int64_t nanoseconds) const {
    constexpr std::int64_t per_second = 1'000'000'000;
    timespec time{};
    time.tv_sec = static_cast<time_t>(nanoseconds / per_second);
    time.tv_nsec = static_cast<long>(nanoseconds % per_second);
    // Division rounds toward zero, but tv_nsec must lie between 0 and 999999999. For -1 the parts
    // are 0 and -1, which become -1 second and 999999999 nanoseconds.
    if (time.tv_nsec < 0) {
        time.tv_sec -= 1;
        time.tv_nsec += per_second;
    }
    const std::array<timespec, 2> times{time, time};
    if (::utimensat(impl_->fd.get(), name.c_str(), times.data(), AT_SYMLINK_NOFOLLOW) != 0) {
        throw_os_error("utimensat", impl_->path / name);
    }
}

std::optional<FileStatus> OpenFolder::status(const std::string& name) const {
    return status_at(impl_->fd.get(), name.c_str(), impl_->path / name);
}

// Device and inode together identify a folder, so two different paths to it compare equal. Both
// descriptors are open, which keeps the inode numbers from being reused during the comparison.
bool OpenFolder::is_same_folder(const OpenFolder& other) const {
    struct stat mine {};
    struct stat theirs {};
    if (::fstat(impl_->fd.get(), &mine) != 0) {
        throw_os_error("fstat", impl_->path);
    }
    if (::fstat(other.impl_->fd.get(), &theirs) != 0) {
        throw_os_error("fstat", other.impl_->path);
    }
    return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

bool OpenFolder::is_file_locked(const std::string& name) const {
    return is_locked_at(impl_->fd.get(), name.c_str(), false);
}

// Makes created, renamed and removed names durable; the content of the files needs a sync of its
// own.
void OpenFolder::sync() const {
    if (::fsync(impl_->fd.get()) != 0) {
        throw_os_error("fsync", impl_->path);
    }
}

const fs::path& OpenFolder::path() const {
    return impl_->path;
}

void OpenFolder::write_file(const std::string& name, std::string_view data) const {
    // O_EXCL makes a taken name an error, so the clean-up below only runs for a file created here.
    const int fd = retry_interrupted([&] {
        return ::openat(impl_->fd.get(), name.c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    });
    if (fd < 0) {
        throw_file_error(errno, "open", impl_->path / name);
    }
    // Takes the error as a value, because unlinkat() may change errno before the exception is
    // built.
    const auto fail = [&](int error, std::string_view what) {
        ::unlinkat(impl_->fd.get(), name.c_str(), 0);
        throw_os_error(error, what, impl_->path / name);
    };
    while (!data.empty()) {
        const ssize_t written =
            retry_interrupted([&] { return ::write(fd, data.data(), data.size()); });
        if (written < 0) {
            const int error = errno;
            ::close(fd);
            fail(error, "write");
        }
        data.remove_prefix(static_cast<std::size_t>(written));
    }
    // Linux has released the descriptor even when close() reports EINTR, so that is no failure and
    // close() must not be repeated.
    if (::close(fd) != 0 && errno != EINTR) {
        fail(errno, "close");
    }
}

}  // namespace tarvel::platform
