/*
 * Reads a name's status with a single fstatat() call and turns it into a FileStatus with times in
 * whole nanoseconds.
 */
#include "platforms/linux/file_status_at.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace {

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1'000'000'000;

// 2 s and 5 ns become 2,000,000,005, the same unit that set_file_times() takes.
std::int64_t nanoseconds(const timespec& time) {
    return time.tv_sec * NANOSECONDS_PER_SECOND + time.tv_nsec;
}

}  // namespace

std::optional<FileStatus> status_at(int folder_fd, const char* name,
                                    const std::filesystem::path& shown) {
    struct stat status {};
    if (::fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only ENOENT means a free name; a denied folder, for instance, throws. A dangling link is
        // not free: the link itself is described, with regular false.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_os_error("lstat", shown);
    }
    return FileStatus{.regular = S_ISREG(status.st_mode),
                      .size = static_cast<std::uintmax_t>(status.st_size),
                      .modified_ns = nanoseconds(status.st_mtim),
                      .changed_ns = nanoseconds(status.st_ctim)};
}

}  // namespace tarvel::platform
