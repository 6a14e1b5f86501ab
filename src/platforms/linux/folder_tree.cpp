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

class Walk {
  public:
    Walk(FolderTree& tree, bool with_times) : tree_(tree), with_times_(with_times) {}

    // Reads the folder open as fd (taken over); a negative fd failed to open with errno.
    void read(int fd, std::size_t folder) {
        if (fd < 0) {
            fail(folder);
            return;
        }
        const Dir dir(::fdopendir(fd));
        if (!dir) {
            fail(folder);
            ::close(fd);
            return;
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                if (errno != 0) {
                    fail(folder);
                }
                return;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            ++tree_.folders[folder].entries;
            take(::dirfd(dir.get()), folder, name, entry->d_type);
        }
    }

  private:
    void take(int dir_fd, std::size_t folder, const char* name, unsigned char type) {
        const bool hidden = tree_.folders[folder].hidden || name[0] == '.';
        const bool wants_time = with_times_ && !hidden;
        struct stat status {};
        bool have_status = false;
        if (type == DT_UNKNOWN || (type == DT_REG && wants_time)) {
            have_status = ::fstatat(dir_fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
            if (type == DT_UNKNOWN) {
                if (!have_status) {
                    return;  // not known to be a file
                }
                type = S_ISREG(status.st_mode)   ? DT_REG
                       : S_ISDIR(status.st_mode) ? DT_DIR
                                                 : DT_UNKNOWN;
            }
        }
        if (type == DT_REG && !hidden) {
            add_file(folder, name,
                     have_status ? std::optional<std::int64_t>(status.st_mtim.tv_sec *
                                                                   NANOSECONDS_PER_SECOND +
                                                               status.st_mtim.tv_nsec)
                                 : std::nullopt);
        } else if (type == DT_DIR) {
            tree_.folders.push_back({tree_.folders[folder].path / name, folder, 0, hidden, false});
            read(::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC),
                 tree_.folders.size() - 1);
        }
    }

    void add_file(std::size_t folder, const char* name, std::optional<std::int64_t> modified) {
        const auto offset = static_cast<std::uint32_t>(tree_.names.size());
        tree_.names.append(name);
        tree_.names.push_back('\0');
        tree_.files.push_back({static_cast<std::uint32_t>(folder), offset, modified});
    }

    void fail(std::size_t folder) {
        tree_.folders[folder].unread = true;
        if (!tree_.error) {
            tree_.error = std::error_code(errno, std::generic_category());
            tree_.files_before_error = tree_.files.size();
        }
    }

    FolderTree& tree_;
    bool with_times_;
};

}  // namespace

FolderTree list_folder_tree(const std::filesystem::path& root, bool with_times) {
    FolderTree tree;
    tree.folders.push_back({root, 0, 0, false, false});
    Walk walk(tree, with_times);
    walk.read(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0);
    if (!tree.error) {
        tree.files_before_error = tree.files.size();
    }
    return tree;
}

}  // namespace tarvel::platform
