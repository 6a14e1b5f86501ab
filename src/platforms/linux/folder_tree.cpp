#include "platforms/base/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace tarvel::platform {
namespace {

constexpr std::int64_t NANOSECONDS_PER_SECOND = 1'000'000'000;

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

void fail(FolderTree& tree) {
    tree.error = std::error_code(errno, std::generic_category());
}

// Reads the folder open as fd (taken over) into the tree; false when the walk must end.
bool read_folder(FolderTree& tree, int fd, std::size_t folder) {
    const Dir dir(::fdopendir(fd));
    if (!dir) {
        fail(tree);
        ::close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                fail(tree);
                return false;
            }
            return true;
        }
        const char* name = entry->d_name;
        if (name[0] == '.') {
            continue;
        }
        unsigned char type = entry->d_type;
        struct stat status {};
        if (type == DT_REG || type == DT_UNKNOWN) {
            if (::fstatat(::dirfd(dir.get()), name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
                // The folder's entry says file; without its status it is listed without
                // a time. An entry of unknown type is not known to be a file.
                if (type == DT_REG) {
                    tree.files.push_back({folder, name, std::nullopt});
                }
                continue;
            }
            type = S_ISREG(status.st_mode) ? DT_REG : S_ISDIR(status.st_mode) ? DT_DIR : DT_UNKNOWN;
        }
        if (type == DT_REG) {
            tree.files.push_back(
                {folder, name,
                 status.st_mtim.tv_sec * NANOSECONDS_PER_SECOND + status.st_mtim.tv_nsec});
        } else if (type == DT_DIR) {
            const int sub =
                ::openat(::dirfd(dir.get()), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                fail(tree);
                return false;
            }
            tree.folders.push_back(tree.folders[folder] / name);
            if (!read_folder(tree, sub, tree.folders.size() - 1)) {
                return false;
            }
        }
    }
}

}  // namespace

FolderTree list_folder_tree(const std::filesystem::path& root) {
    FolderTree tree;
    tree.folders.push_back(root);
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail(tree);
        return tree;
    }
    read_folder(tree, fd, 0);
    return tree;
}

}  // namespace tarvel::platform
