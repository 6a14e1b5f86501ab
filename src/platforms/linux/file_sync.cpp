/*
 * Forces files, folders or whole file systems to the disk, and holds small helpers for copying a
 * file's rights and removing an empty folder. Each descriptor is opened for one sync and closed
 * before an error is thrown.
 */
#include "platforms/base/file_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

// Read access is enough for fsync() on Linux, and a folder cannot be opened for writing at all.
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
    // O_DIRECTORY makes the open fail when the path is not a folder.
    sync_path(path, O_DIRECTORY);
}

void sync_file_systems(const std::vector<fs::path>& paths) {
    std::set<dev_t> synced;
    for (const auto& path : paths) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw_os_error("open", path);
        }
        struct stat status {};
        int error = ::fstat(fd, &status) == 0 ? 0 : errno;
        // syncfs() covers a whole file system, so each device is synced once: three paths on two
        // devices cause two calls. The first failure ends the loop, leaving later paths unsynced.
        if (error == 0 && synced.insert(status.st_dev).second && ::syncfs(fd) != 0) {
            error = errno;
        }
        ::close(fd);
        if (error != 0) {
            throw_os_error(error, "syncfs", path);
        }
    }
}

void copy_mode_and_owner(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
        throw_os_error("stat", from);
    }
    // The owner first: changing it may clear the set-id bits that chmod then restores.
    if (::chown(to.c_str(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
        throw_os_error("chown", to);
    }
    // The mask keeps the permission, set-id and sticky bits and drops the file type.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) {
        throw_os_error("chmod", to);
    }
}

void remove_empty_directory(const fs::path& path) {
    if (::rmdir(path.c_str()) != 0) {
        throw_os_error("rmdir", path);
    }
}

}  // namespace tarvel::platform
