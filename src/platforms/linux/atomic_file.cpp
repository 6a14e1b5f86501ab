/*
 * Writes the new content under a temporary name, forces it to the disk and then renames it over
 * the target; this order keeps a crash from exposing a half-written file.
 */
#include "platforms/linux/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platforms/base/file_sync.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/scm/service_process.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr mode_t PUBLIC_FILE_MODE = 0644;

}  // namespace

void write_file_atomically(const fs::path& path, std::string_view text) {
    // For /etc/a.conf this gives /etc/.a.conf.XXXXXX; staying in the same folder keeps the rename
    // within one file system.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX"));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        throw_os_error("mkostemp", path);
    }
    UniqueFd owner(fd);
    const bool written = ::fchmod(fd, PUBLIC_FILE_MODE) == 0 && write_all(fd, text) &&
                         ::fsync(fd) == 0 && ::rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        // Saved first because unlink() may change errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw_os_error(error, "write", path);
    }
    sync_directory(path.parent_path());
}

}  // namespace tarvel::platform
