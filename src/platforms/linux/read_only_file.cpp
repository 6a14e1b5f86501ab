/*
 * Opens regular files for reading and reads them at given offsets. Both ways of opening end in
 * Impl::open_at(), which checks the type on the open descriptor before an object exists.
 */
#include "platforms/base/read_only_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "platforms/linux/file_handles.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse_open(const fs::path& path, std::string_view reason) {
    throw OSError(fmt::format("Cannot open {}: {}", path.string(), reason));
}

}  // namespace

ReadOnlyFile::ReadOnlyFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A moved-from object has no Impl, so size() and read_at() must not be called on it.
ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& other) noexcept = default;
ReadOnlyFile& ReadOnlyFile::operator=(ReadOnlyFile&& other) noexcept = default;
ReadOnlyFile::~ReadOnlyFile() = default;

// AT_FDCWD makes a relative path start at the current directory.
ReadOnlyFile ReadOnlyFile::open(const fs::path& path) {
    return ReadOnlyFile(Impl::open_at(AT_FDCWD, path.string(), path));
}

std::unique_ptr<ReadOnlyFile::Impl> ReadOnlyFile::Impl::open_at(int folder_fd,
                                                                const std::string& name,
                                                                const fs::path& shown) {
    // Not blocking: opening a pipe for reading would wait for a writer.
    const int fd = retry_interrupted([&] {
        // O_NOFOLLOW refuses a link only as the last part of the name; links in earlier parts are
        // followed.
        return ::openat(folder_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    });
    if (fd < 0) {
        refuse_open(shown, std::strerror(errno));
    }
    UniqueFd file(fd);
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) {
        refuse_open(shown, std::strerror(errno));
    }
    if (!S_ISREG(status.st_mode)) {
        refuse_open(shown, "no regular file");
    }
    return std::make_unique<Impl>(
        Impl{std::move(file), static_cast<std::uint64_t>(status.st_size), shown});
}

// The size at the time of opening; it does not follow later changes to the file.
std::uint64_t ReadOnlyFile::size() const {
    return impl_->size;
}

// Fills the buffer over as many reads as it takes. A result below count means the end of the file:
// 100 bytes asked at offset 950 of a 1000-byte file give 50.
std::size_t ReadOnlyFile::read_at(std::uint64_t offset, char* buffer, std::size_t count) const {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t got = retry_interrupted([&] {
            // pread() leaves the shared file position alone, so calls do not disturb one another.
            return ::pread(impl_->fd.get(), buffer + done, count - done,
                           static_cast<off_t>(offset + done));
        });
        if (got < 0) {
            throw_os_error("read", impl_->path);
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    return done;
}

}  // namespace tarvel::platform
