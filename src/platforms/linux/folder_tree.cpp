#include "platforms/base/folder_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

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
            tree_.folders.push_back(
                {tree_.folders[folder].path / name, folder, 0, hidden, false, false});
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

constexpr std::uint32_t CHANGES = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE |
                                  IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                  IN_ONLYDIR;

// File systems that other machines or user-space servers change without a notice here.
constexpr std::array<long, 10> UNNOTIFIED_TYPES{
    NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC, CIFS_SUPER_MAGIC,
    SMB2_SUPER_MAGIC, AFS_SUPER_MAGIC, CODA_SUPER_MAGIC,
    0x65735546,  // FUSE
    0x01021997,  // 9P
    0x00C36400,  // Ceph
    0x6B414653,  // kAFS
};

bool sends_change_notices(int fd) {
    struct statfs status {};
    if (::fstatfs(fd, &status) != 0) {
        return false;
    }
    return std::find(UNNOTIFIED_TYPES.begin(), UNNOTIFIED_TYPES.end(),
                     static_cast<long>(status.f_type)) == UNNOTIFIED_TYPES.end();
}

// A folder of a tracked listing, opened (relative to the folder it lies in) only when
// it is read or a folder below it is: a folder where nothing changed is listed from
// what was read before without a system call. Closed at the end of its scope.
class FolderHandle {
  public:
    // The root, open as fd (negative: it failed to open with errno).
    explicit FolderHandle(int fd) : fd_(fd), error_(fd < 0 ? errno : 0), opened_(true) {}
    // The name is its own: the entries it was read from may move while the handle lives.
    FolderHandle(FolderHandle& parent, std::string_view name) : parent_(&parent), name_(name) {}
    ~FolderHandle() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FolderHandle(const FolderHandle&) = delete;
    FolderHandle& operator=(const FolderHandle&) = delete;

    // The descriptor, negative when the folder (or one above it) cannot be opened.
    int fd() {
        if (!opened_) {
            opened_ = true;
            const int parent = parent_->fd();
            fd_ = parent < 0 ? -1
                             : ::openat(parent, name_.c_str(),
                                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            error_ = parent < 0 ? parent_->error() : fd_ < 0 ? errno : 0;
        }
        return fd_;
    }
    // The errno of the failed open.
    int error() const { return error_; }

  private:
    FolderHandle* parent_ = nullptr;
    std::string name_;
    int fd_ = -1;
    int error_ = 0;
    bool opened_ = false;
};

}  // namespace

// A folder read no earlier than this after its last change may change again within the
// same tick of a coarse file system clock (or within the attribute cache of a network
// client) without a new time: it is read again at the next listing.
constexpr std::int64_t SETTLED_NS = 2 * NANOSECONDS_PER_SECOND;

std::int64_t nanoseconds(const timespec& time) {
    return time.tv_sec * NANOSECONDS_PER_SECOND + time.tv_nsec;
}

std::int64_t now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

bool lies_below(const std::string& path, const std::string& root) {
    return path == root ||
           (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/');
}

// What one folder held when it was read last.
struct CachedFolder {
    int watch = -1;
    bool changed = true;  // read it again at the next listing
    bool seen = false;    // met by the listing in progress
    // Of a folder that no notice follows: its modification time when it was read.
    std::int64_t modified_ns = 0;
    // The folder it was when it was read: a folder put in its place since is another.
    ino_t inode = 0;
    std::size_t entries = 0;
    int error = 0;  // errno of a failed read, 0 when read to its end
    // Its files and folders in the order of the folder's entries: [begin, end) of the
    // tracker's entry block.
    std::size_t begin = 0;
    std::size_t end = 0;
};

// A listed root: the folder it was, and what its next listing has to look at.
struct ListedRoot {
    dev_t device = 0;
    ino_t inode = 0;
    // A folder below it is to be read again: a notice came, or its last read failed.
    bool changed = false;
    // The folders below it that no notice follows, looked at by their time.
    std::vector<std::string> unfollowed;
};

// An entry of the block: its kind, for a file read with its time the 8 bytes of that
// time, then its name and a NUL.
enum class EntryKind : char { Folder, File, TimedFile };

struct FolderTreeTracker::State {
    int notices = -1;  // the inotify descriptor; -1 where the system has none
    std::unordered_map<std::string, CachedFolder> folders;
    // The entries of every cached folder, each folder's in one run: a tree of a million
    // files keeps about as many bytes as its names and times take, with no allocation
    // per folder or entry. A folder read again gets a new run at the end; stale counts
    // the bytes of the runs left behind.
    std::string entries;
    std::size_t stale = 0;
    std::unordered_map<int, std::string> watched;  // watch number -> folder path
    // Root path -> the number of files and the length of the names of its last listing.
    std::unordered_map<std::string, std::pair<std::size_t, std::size_t>> sizes;
    std::unordered_map<std::string, ListedRoot> roots;

    FolderTree tree;
    bool notified = false;  // the root's file system sends change notices
    // Of the listing in progress: the folders it met without a watch, and whether one of
    // the folders it met is to be read again.
    std::vector<std::string> unfollowed;
    bool any_changed = false;

    void mark_changed(const std::string& path, CachedFolder& folder) {
        folder.changed = true;
        for (auto& [root, listed] : roots) {
            if (lies_below(path, root)) {
                listed.changed = true;
            }
        }
    }

    void forget() {
        for (auto& [path, folder] : folders) {
            folder.changed = true;
        }
        for (auto& [root, listed] : roots) {
            listed.changed = true;
        }
    }

    // Takes the notices and looks at the times of the root's folders that no notice
    // follows, marking what changed; true when nothing below the root has to be read.
    bool settled(const std::string& root) {
        if (notices >= 0) {
            take_notices();
        }
        const auto it = roots.find(root);
        if (it == roots.end()) {
            return false;
        }
        ListedRoot& listed = it->second;
        struct stat status {};
        if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
            status.st_dev != listed.device || status.st_ino != listed.inode) {
            listed.changed = true;
        }
        for (const auto& path : listed.unfollowed) {
            const auto folder = folders.find(path);
            if (folder == folders.end()) {
                listed.changed = true;
            } else if (::lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
                       nanoseconds(status.st_mtim) != folder->second.modified_ns) {
                mark_changed(path, folder->second);
            }
        }
        return !listed.changed;
    }

    void take_notices() {
        // A page of notices at a time, read until none is left: a larger block would
        // stay resident on the stack of the thread that lists.
        constexpr std::size_t BUFFER_BYTES = 4096;
        static_assert(BUFFER_BYTES >= sizeof(inotify_event) + NAME_MAX + 1);
        alignas(inotify_event) std::array<char, BUFFER_BYTES> buffer;
        for (;;) {
            const ssize_t length = ::read(notices, buffer.data(), buffer.size());
            if (length <= 0) {
                return;  // nothing more for now
            }
            for (ssize_t offset = 0; offset < length;) {
                inotify_event event{};
                std::memcpy(&event, buffer.data() + offset, sizeof event);
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
                if ((event.mask & IN_Q_OVERFLOW) != 0) {
                    forget();
                } else if (const auto it = watched.find(event.wd); it != watched.end()) {
                    if (const auto folder = folders.find(it->second); folder != folders.end()) {
                        mark_changed(folder->first, folder->second);
                    }
                }
            }
        }
    }

    // Follows the folder open as fd before it is read, so that a change while it is
    // read is noticed at the next listing. Without a watch its time is taken instead,
    // also before it is read; one that changed too recently to tell a later change by its
    // time stays marked changed.
    void follow(int fd, const std::string& path, CachedFolder& cached) {
        cached.changed = true;
        struct stat status {};
        const bool have_status = ::fstat(fd, &status) == 0;
        cached.inode = have_status ? status.st_ino : 0;
        if (notices >= 0 && notified) {
            const std::string handle = "/proc/self/fd/" + std::to_string(fd);
            const int watch = ::inotify_add_watch(notices, handle.c_str(), CHANGES);
            if (watch >= 0) {
                cached.watch = watch;
                watched[watch] = path;
                cached.changed = false;
                return;
            }
        }
        if (have_status) {
            cached.modified_ns = nanoseconds(status.st_mtim);
            cached.changed = cached.modified_ns > now_ns() - SETTLED_NS;
        }
    }

    // A subfolder read before that is no longer the folder of that name (a folder moved
    // or made in its place) is read again, whatever the notices of the old one say.
    void check_subfolder(const std::string& path, const char* name, ino_t inode) {
        const auto it = folders.find(path + "/" + name);
        if (it != folders.end() && it->second.inode != inode) {
            mark_changed(it->first, it->second);
        }
    }

    void read_folder(int fd, const std::string& path, bool hidden, CachedFolder& cached) {
        cached.entries = 0;
        cached.error = 0;
        stale += cached.end - cached.begin;
        cached.begin = entries.size();
        cached.end = cached.begin;
        const Dir dir(::fdopendir(::dup(fd)));
        if (!dir) {
            cached.error = errno;
            return;
        }
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(dir.get());
            if (entry == nullptr) {
                cached.error = errno;
                cached.end = entries.size();
                return;
            }
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) {
                continue;
            }
            ++cached.entries;
            if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
                check_subfolder(path, name, entry->d_ino);
            }
            read_entry(fd, hidden || name[0] == '.', name, entry->d_type);
        }
    }

    void read_entry(int fd, bool hidden, const char* name, unsigned char type) {
        struct stat status {};
        bool have_status = false;
        if (type == DT_UNKNOWN || (type == DT_REG && !hidden)) {
            have_status = ::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0;
            if (type == DT_UNKNOWN) {
                if (!have_status) {
                    return;
                }
                type = S_ISREG(status.st_mode)   ? DT_REG
                       : S_ISDIR(status.st_mode) ? DT_DIR
                                                 : DT_UNKNOWN;
            }
        }
        // Only counted: what is neither file nor folder, and the files that are not listed.
        if ((type != DT_REG && type != DT_DIR) || (type == DT_REG && hidden)) {
            return;
        }
        const bool timed = type == DT_REG && have_status;
        entries.push_back(static_cast<char>(type == DT_DIR ? EntryKind::Folder
                                            : timed        ? EntryKind::TimedFile
                                                           : EntryKind::File));
        if (timed) {
            const std::int64_t modified =
                status.st_mtim.tv_sec * NANOSECONDS_PER_SECOND + status.st_mtim.tv_nsec;
            entries.append(reinterpret_cast<const char*>(&modified), sizeof modified);
        }
        entries.append(name);
        entries.push_back('\0');
    }

    void fail(std::size_t folder, int error) {
        tree.folders[folder].unread = true;
        if (!tree.error) {
            tree.error = std::error_code(error, std::generic_category());
            tree.files_before_error = tree.files.size();
        }
    }

    // The folder into the tree, from what was read before where nothing changed since.
    void list(FolderHandle& handle, std::size_t folder) {
        const std::string path = tree.folders[folder].path.native();
        CachedFolder& cached = folders[path];
        if (cached.changed && handle.fd() < 0) {
            fail(folder, handle.error());
            return;
        }
        const bool hidden = tree.folders[folder].hidden;
        cached.seen = true;
        tree.folders[folder].unchanged = !cached.changed;
        if (cached.changed) {
            follow(handle.fd(), path, cached);
            read_folder(handle.fd(), path, hidden, cached);
            if (cached.error != 0) {
                cached.changed = true;
            }
        }
        tree.folders[folder].followed = cached.watch >= 0;
        if (cached.watch < 0) {
            unfollowed.push_back(path);
        }
        any_changed = any_changed || cached.changed;
        tree.folders[folder].entries = cached.entries;
        // By offset: reading a subfolder may move the block.
        for (std::size_t at = cached.begin; at < cached.end;) {
            const auto kind = static_cast<EntryKind>(entries[at++]);
            std::optional<std::int64_t> modified;
            if (kind == EntryKind::TimedFile) {
                modified.emplace();
                std::memcpy(&*modified, entries.data() + at, sizeof(std::int64_t));
                at += sizeof(std::int64_t);
            }
            const std::string_view name(entries.data() + at);
            at += name.size() + 1;
            if (kind != EntryKind::Folder) {
                const auto offset = static_cast<std::uint32_t>(tree.names.size());
                tree.names.append(name);
                tree.names.push_back('\0');
                tree.files.push_back({static_cast<std::uint32_t>(folder), offset, modified});
                continue;
            }
            tree.folders.push_back({tree.folders[folder].path / name, folder, 0,
                                    hidden || name[0] == '.', false, false});
            FolderHandle child(handle, name);
            list(child, tree.folders.size() - 1);
        }
        if (cached.error != 0) {
            fail(folder, cached.error);
        }
    }

    // A root path that names another folder than at its last listing (swapped for another
    // folder) keeps nothing cached: the notices came from the folder it named before.
    void check_root(const struct stat& info, const std::string& root) {
        const auto known = roots.find(root);
        if (known == roots.end() ||
            (info.st_dev == known->second.device && info.st_ino == known->second.inode)) {
            return;
        }
        for (auto& [path, folder] : folders) {
            if (lies_below(path, root)) {
                folder.changed = true;
            }
        }
    }

    // Folders of the root that the listing no longer met are forgotten, and their watches
    // ended unless a folder met (the same folder moved) holds the watch now.
    void forget_unseen(const std::string& root) {
        for (auto it = folders.begin(); it != folders.end();) {
            const std::string& path = it->first;
            if (!lies_below(path, root) || it->second.seen) {
                it->second.seen = false;
                ++it;
                continue;
            }
            if (const auto watch = watched.find(it->second.watch);
                watch != watched.end() && watch->second == path) {
                ::inotify_rm_watch(notices, it->second.watch);
                watched.erase(watch);
            }
            stale += it->second.end - it->second.begin;
            it = folders.erase(it);
        }
    }

    // Rewrites the block with only the runs in use, exactly as large as they are, once
    // stale runs and room to grow would make it half as large again.
    void compact() {
        const std::size_t used = entries.size() - stale;
        if (entries.capacity() - used <= used / 2) {
            return;
        }
        std::string kept;
        kept.reserve(used);
        for (auto& [path, folder] : folders) {
            const std::size_t begin = kept.size();
            kept.append(entries, folder.begin, folder.end - folder.begin);
            folder.begin = begin;
            folder.end = kept.size();
        }
        entries = std::move(kept);
        stale = 0;
    }
};

FolderTreeTracker::FolderTreeTracker() : state_(std::make_unique<State>()) {
    state_->notices = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
}

FolderTreeTracker::~FolderTreeTracker() {
    if (state_->notices >= 0) {
        ::close(state_->notices);
    }
}

FolderTree FolderTreeTracker::list(const std::filesystem::path& root) {
    State& state = *state_;
    state.settled(root.native());
    state.tree = FolderTree();
    state.unfollowed.clear();
    state.any_changed = false;
    // As large as the last listing of the root: a large tree's listing takes one block
    // for its files and one for their names instead of a trail of ever larger ones.
    if (const auto last = state.sizes.find(root.native()); last != state.sizes.end()) {
        state.tree.files.reserve(last->second.first);
        state.tree.names.reserve(last->second.second);
    }
    state.tree.folders.push_back({root, 0, 0, false, false, false});
    // The root is opened at every listing: what lies above it may have changed. A root
    // that is a link is not followed, as no folder below it is.
    FolderHandle handle(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    state.notified = handle.fd() >= 0 && sends_change_notices(handle.fd());
    struct stat status {};
    if (handle.fd() < 0 || ::fstat(handle.fd(), &status) != 0) {
        state.fail(0, handle.fd() < 0 ? handle.error() : errno);
        state.roots.erase(root.native());
    } else {
        state.check_root(status, root.native());
        state.list(handle, 0);
        state.roots[root.native()] = {status.st_dev, status.st_ino,
                                      state.any_changed || static_cast<bool>(state.tree.error),
                                      std::move(state.unfollowed)};
    }
    state.forget_unseen(root.native());
    state.compact();
    state.sizes[root.native()] = {state.tree.files.size(), state.tree.names.size()};
    if (!state.tree.error) {
        state.tree.files_before_error = state.tree.files.size();
    }
    return std::exchange(state.tree, FolderTree());
}

bool FolderTreeTracker::unchanged(const std::filesystem::path& root) {
    return state_->settled(root.native());
}

void FolderTreeTracker::forget() {
    state_->forget();
}

FolderTree list_folder_tree(const std::filesystem::path& root, bool with_times) {
    FolderTree tree;
    tree.folders.push_back({root, 0, 0, false, false, false});
    Walk walk(tree, with_times);
    walk.read(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), 0);
    if (!tree.error) {
        tree.files_before_error = tree.files.size();
    }
    return tree;
}

}  // namespace tarvel::platform
