#include "platforms/base/file_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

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

// The files held open at once while a group is forced.
constexpr std::size_t SYNC_GROUP = 256;

// Starts the write of every file, then waits for each: the writes reach the disk
// together and the file system commits them in one go.
void sync_group(const std::vector<fs::path>& paths, std::size_t first, std::size_t end,
                std::optional<OSError>& failure) {
    std::vector<std::pair<int, const fs::path*>> open;
    for (std::size_t i = first; i < end; ++i) {
        const int fd = ::open(paths[i].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (!failure) {
                failure.emplace(os_error(errno, "open", paths[i]));
            }
            continue;
        }
        ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        open.emplace_back(fd, &paths[i]);
    }
    for (const auto& [fd, path] : open) {
        if (::fdatasync(fd) != 0 && !failure) {
            failure.emplace(os_error(errno, "fdatasync", *path));
        }
        ::close(fd);
    }
}

}  // namespace

void sync_files(const std::vector<fs::path>& paths) {
    std::optional<OSError> failure;
    for (std::size_t first = 0; first < paths.size(); first += SYNC_GROUP) {
        sync_group(paths, first, std::min(paths.size(), first + SYNC_GROUP), failure);
    }
    if (failure) {
        throw *failure;
    }
}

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
