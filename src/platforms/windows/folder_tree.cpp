#include "platforms/base/folder_tree.hpp"

#include <windows.h>

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "platforms/windows/handle_at.hpp"
#include "platforms/windows/unique_handle.hpp"
#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;
// A link where a folder was listed: the walk does not go through it.
constexpr DWORD LINK_IN_THE_WAY = ERROR_CANT_RESOLVE_FILENAME;

// Only files and folders are listed; links, devices and names that are no valid UTF-16
// are counted only.
enum class Kind { File, Folder, Other };

using EntryVisitor = std::function<void(std::string_view name, Kind kind, std::int64_t modified)>;

Kind kind_of(const FILE_FULL_DIR_INFO& info) {
    // For a reparse point the listing gives its tag where the extended attributes' size is.
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(info.EaSize)) {
        return Kind::Other;
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Kind::Folder;
    }
    return (info.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ? Kind::Other : Kind::File;
}

// Reads every entry of the folder open as folder but "." and ".."; 0, or the error that
// ended the read. Each answer of the system holds many entries with their times, so a
// folder costs a few calls whatever it holds.
DWORD read_entries(HANDLE folder, const EntryVisitor& visit) {
    constexpr std::size_t BUFFER_BYTES = 64 * 1024;
    std::vector<ULONGLONG> buffer(BUFFER_BYTES / sizeof(ULONGLONG));
    FILE_INFO_BY_HANDLE_CLASS question = FileFullDirectoryRestartInfo;
    for (;;) {
        if (!GetFileInformationByHandleEx(folder, question, buffer.data(), BUFFER_BYTES)) {
            const DWORD error = GetLastError();
            return error == ERROR_NO_MORE_FILES ? 0 : error;
        }
        question = FileFullDirectoryInfo;
        const auto* at = reinterpret_cast<const unsigned char*>(buffer.data());
        for (;;) {
            const auto& info = *reinterpret_cast<const FILE_FULL_DIR_INFO*>(at);
            const std::wstring_view wide(info.FileName, info.FileNameLength / sizeof(wchar_t));
            if (wide != L"." && wide != L"..") {
                std::string name;
                Kind kind = kind_of(info);
                try {
                    name = to_utf8(wide);
                } catch (const ValueError&) {
                    kind = Kind::Other;
                }
                visit(name, kind, unix_nanoseconds(info.LastWriteTime.QuadPart));
            }
            if (info.NextEntryOffset == 0) {
                break;
            }
            at += info.NextEntryOffset;
        }
    }
}

// The folder name in the folder open as parent, never through a link: 0 or the error.
DWORD open_folder_at(HANDLE parent, std::string_view name, UniqueHandle& folder) {
    OpenedAt opened = open_at(parent, name, FOLDER_ACCESS, SHARE_ALL, FILE_OPEN,
                              FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!opened.opened()) {
        return opened.error();
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!read_attribute_tag(opened.handle.get(), tag)) {
        return GetLastError();
    }
    if (is_link(tag)) {
        return LINK_IN_THE_WAY;
    }
    folder = std::move(opened.handle);
    return 0;
}

std::error_code error_of(DWORD error) {
    return {static_cast<int>(error), std::system_category()};
}

void add_file(FolderTree& tree, std::size_t folder, std::string_view name,
              std::optional<std::int64_t> modified) {
    const auto offset = static_cast<std::uint32_t>(tree.names.size());
    tree.names.append(name);
    tree.names.push_back('\0');
    tree.files.push_back({static_cast<std::uint32_t>(folder), offset, modified});
}

void fail(FolderTree& tree, std::size_t folder, DWORD error) {
    tree.folders[folder].unread = true;
    if (!tree.error) {
        tree.error = error_of(error);
        tree.files_before_error = tree.files.size();
    }
}

void walk(FolderTree& tree, HANDLE handle, std::size_t folder, bool with_times) {
    const DWORD error =
        read_entries(handle, [&](std::string_view name, Kind kind, std::int64_t modified) {
            ++tree.folders[folder].entries;
            const bool hidden = tree.folders[folder].hidden || name.starts_with('.');
            if (kind == Kind::File && !hidden) {
                add_file(tree, folder, name,
                         with_times ? std::optional<std::int64_t>(modified) : std::nullopt);
            } else if (kind == Kind::Folder) {
                tree.folders.push_back(
                    {tree.folders[folder].path / utf8_path(name), folder, 0, hidden, false, false});
                const std::size_t child = tree.folders.size() - 1;
                UniqueHandle below;
                const DWORD opened = open_folder_at(handle, name, below);
                if (opened != 0) {
                    fail(tree, child, opened);
                } else {
                    walk(tree, below.get(), child, with_times);
                }
            }
        });
    if (error != 0) {
        fail(tree, folder, error);
    }
}

// Which folder a handle holds, wherever it lies now.
struct FolderIdentity {
    DWORD volume = 0;
    std::uint64_t index = 0;
    bool operator==(const FolderIdentity&) const = default;
};

std::optional<FolderIdentity> identity_of(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        return std::nullopt;
    }
    return FolderIdentity{info.dwVolumeSerialNumber,
                          (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
}

// The root itself, a link as a link, so that a root that is a link is refused.
DWORD open_root(const fs::path& root, DWORD flags, UniqueHandle& handle) {
    HANDLE opened = CreateFileW(
        root.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
        SHARE_ALL, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | flags, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    UniqueHandle folder(opened);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!read_attribute_tag(folder.get(), tag)) {
        return GetLastError();
    }
    if (is_link(tag)) {
        return LINK_IN_THE_WAY;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        return ERROR_DIRECTORY;
    }
    handle = std::move(folder);
    return 0;
}

// A folder of a tracked listing, opened (relative to the folder it lies in) only when
// it is read or a folder below it is: a folder where nothing changed is listed from
// what was read before without a system call.
class FolderHandle {
  public:
    FolderHandle(UniqueHandle root, DWORD error)
        : handle_(std::move(root)), error_(error), opened_(true) {}
    // The name is its own: the entries it was read from may change while it lives.
    FolderHandle(FolderHandle& parent, std::string_view name) : parent_(&parent), name_(name) {}

    // Null when the folder (or one above it) cannot be opened.
    HANDLE get() {
        if (!opened_) {
            opened_ = true;
            const HANDLE parent = parent_->get();
            error_ = parent == nullptr ? parent_->error() : open_folder_at(parent, name_, handle_);
        }
        return handle_.get();
    }
    DWORD error() const { return error_; }

  private:
    FolderHandle* parent_ = nullptr;
    std::string name_;
    UniqueHandle handle_;
    DWORD error_ = 0;
    bool opened_ = false;
};

struct CachedEntry {
    std::string name;
    Kind kind;
    std::int64_t modified_ns;
};

// What one folder held when it was read last.
struct CachedFolder {
    bool changed = true;  // read it again at the next listing
    bool seen = false;    // met by the listing in progress
    std::size_t entries = 0;
    DWORD error = 0;  // of a failed read, 0 when read to its end
    // Its files (not those of hidden folders) and folders, in the order of its entries.
    std::vector<CachedEntry> listed;
};

// The notices that tell a change of a listed name, its time or its size.
constexpr DWORD CHANGES = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;

// A listed root with the system's notices of every change below it: one request of
// ReadDirectoryChangesW over the whole tree, kept outstanding between listings and
// asked for what has come at each one.
struct ListedRoot {
    std::string key;
    UniqueHandle watched;  // opened for overlapped requests
    UniqueHandle arrived;  // the event the request sets
    OVERLAPPED request{};
    std::vector<DWORD> notices = std::vector<DWORD>(64 * 1024 / sizeof(DWORD));
    bool following = false;
    FolderIdentity identity;
    // A folder below it is to be read again: a notice came, or its last read failed.
    bool changed = true;

    ListedRoot() = default;
    ListedRoot(const ListedRoot&) = delete;
    ListedRoot& operator=(const ListedRoot&) = delete;
    ~ListedRoot() { stop(); }

    // Sends the request for the next notices; false when the system follows no changes
    // here (some network and FUSE file systems).
    bool ask() {
        following = ReadDirectoryChangesW(watched.get(), notices.data(),
                                          static_cast<DWORD>(notices.size() * sizeof(DWORD)), TRUE,
                                          CHANGES, nullptr, &request, nullptr) != 0;
        return following;
    }
    // The request ends before its buffer goes.
    void stop() {
        if (following) {
            CancelIoEx(watched.get(), &request);
            DWORD ignored = 0;
            GetOverlappedResult(watched.get(), &request, &ignored, TRUE);
            following = false;
        }
    }
};

bool is_separator(char c) {
    return c == '\\' || c == '/';
}

// What the paths of the folders below the folder begin with: the tree joins names with
// the preferred separator, after the root as it was given.
std::string below_prefix(const std::string& folder) {
    return !folder.empty() && is_separator(folder.back()) ? folder : folder + '\\';
}

bool lies_below(const std::string& path, const std::string& folder) {
    const std::string prefix = below_prefix(folder);
    return path.size() > prefix.size() && path.starts_with(prefix);
}

}  // namespace

FolderTree list_folder_tree(const fs::path& root, bool with_times) {
    FolderTree tree;
    tree.folders.push_back({root, 0, 0, false, false, false});
    const UniqueHandle folder(CreateFileW(root.c_str(), FOLDER_ACCESS | SYNCHRONIZE, SHARE_ALL,
                                          nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                                          nullptr));
    if (folder.get() == INVALID_HANDLE_VALUE) {
        fail(tree, 0, GetLastError());
    } else {
        walk(tree, folder.get(), 0, with_times);
    }
    if (!tree.error) {
        tree.files_before_error = tree.files.size();
    }
    return tree;
}

struct FolderTreeTracker::State {
    // Folder path text -> what it held; ordered, so that the folders below one are found
    // together.
    std::map<std::string, CachedFolder> folders;
    std::map<std::string, std::unique_ptr<ListedRoot>> roots;

    FolderTree tree;
    bool following = false;  // of the listing in progress
    bool any_changed = false;

    void mark_changed(const std::string& path) {
        if (const auto it = folders.find(path); it != folders.end()) {
            it->second.changed = true;
        }
        for (auto& [key, root] : roots) {
            if (path == key || lies_below(path, key)) {
                root->changed = true;
            }
        }
    }

    // The folder and every folder below it: a folder renamed, removed or put in place of
    // another carries nothing read before under its name.
    void mark_tree_changed(const std::string& path) {
        mark_changed(path);
        // In the order of the map they lie together, from the first path with the prefix.
        const std::string prefix = below_prefix(path);
        for (auto it = folders.lower_bound(prefix); it != folders.end(); ++it) {
            if (!it->first.starts_with(prefix)) {
                break;
            }
            it->second.changed = true;
        }
    }

    void forget() {
        for (auto& [path, folder] : folders) {
            folder.changed = true;
        }
        for (auto& [key, root] : roots) {
            root->changed = true;
        }
    }

    void forget_below(ListedRoot& root) {
        mark_tree_changed(root.key);
        root.changed = true;
    }

    // Marks what the notices that came since the last look name; with ERROR_NOTIFY_ENUM_DIR
    // (more came than the buffer holds) every folder below the root is read again.
    void take_notices(ListedRoot& root) {
        while (root.following) {
            DWORD bytes = 0;
            if (!GetOverlappedResult(root.watched.get(), &root.request, &bytes, FALSE)) {
                const DWORD error = GetLastError();
                if (error == ERROR_IO_INCOMPLETE) {
                    return;
                }
                root.following = false;
                forget_below(root);
                if (error == ERROR_NOTIFY_ENUM_DIR) {
                    root.ask();
                }
                continue;
            }
            root.following = false;
            if (bytes == 0) {
                forget_below(root);
            } else {
                mark_named(root, bytes);
            }
            root.ask();
        }
    }

    void mark_named(ListedRoot& root, DWORD bytes) {
        const auto* at = reinterpret_cast<const unsigned char*>(root.notices.data());
        const auto* end = at + bytes;
        while (at < end) {
            const auto& notice = *reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
            const fs::path relative(
                std::wstring(notice.FileName, notice.FileNameLength / sizeof(wchar_t)));
            const fs::path root_path = utf8_path(root.key);
            const std::string folder = relative.parent_path().empty()
                                           ? root.key
                                           : path_text(root_path / relative.parent_path());
            mark_changed(folder);
            if (notice.Action != FILE_ACTION_MODIFIED) {
                mark_tree_changed(path_text(root_path / relative));
            }
            if (notice.NextEntryOffset == 0) {
                break;
            }
            at += notice.NextEntryOffset;
        }
    }

    // Takes the notices; true when nothing below the root has to be read.
    bool settled(const fs::path& root) {
        const auto it = roots.find(path_text(root));
        if (it == roots.end()) {
            return false;
        }
        ListedRoot& listed = *it->second;
        take_notices(listed);
        UniqueHandle now;
        if (open_root(root, 0, now) != 0 || identity_of(now.get()) != listed.identity) {
            listed.changed = true;
        }
        return !listed.changed && listed.following;
    }

    // Follows the root from before its folders are read, so that a change while they are
    // read is noticed at the next listing. A root that names another folder than before
    // keeps nothing read before.
    void follow(const fs::path& root, const FolderIdentity& identity) {
        auto& listed = roots[path_text(root)];
        if (listed && listed->identity == identity && listed->following) {
            return;
        }
        if (!listed) {
            listed = std::make_unique<ListedRoot>();
            listed->key = path_text(root);
        }
        listed->stop();
        // A root that names another folder than before, or whose notices stopped, keeps
        // nothing read before.
        forget_below(*listed);
        listed->identity = identity;
        listed->arrived.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        listed->request = OVERLAPPED{};
        listed->request.hEvent = listed->arrived.get();
        listed->watched.reset();
        if (open_root(root, FILE_FLAG_OVERLAPPED, listed->watched) == 0 &&
            identity_of(listed->watched.get()) == identity) {
            listed->ask();
        }
    }

    // The folder into the tree, from what was read before where nothing changed since.
    void list(FolderHandle& handle, std::size_t folder) {
        const std::string path = path_text(tree.folders[folder].path);
        CachedFolder& cached = folders[path];
        if (cached.changed && handle.get() == nullptr) {
            fail(tree, folder, handle.error());
            return;
        }
        const bool hidden = tree.folders[folder].hidden;
        cached.seen = true;
        tree.folders[folder].unchanged = !cached.changed;
        if (cached.changed) {
            read_folder(handle.get(), hidden, cached);
            cached.changed = cached.error != 0 || !following;
        }
        tree.folders[folder].followed = following;
        any_changed = any_changed || cached.changed;
        tree.folders[folder].entries = cached.entries;
        for (const CachedEntry& entry : cached.listed) {
            if (entry.kind == Kind::File) {
                add_file(tree, folder, entry.name, entry.modified_ns);
                continue;
            }
            tree.folders.push_back({tree.folders[folder].path / utf8_path(entry.name), folder, 0,
                                    hidden || entry.name.starts_with('.'), false, false});
            FolderHandle child(handle, entry.name);
            list(child, tree.folders.size() - 1);
        }
        if (cached.error != 0) {
            fail(tree, folder, cached.error);
        }
    }

    static void read_folder(HANDLE handle, bool hidden, CachedFolder& cached) {
        cached.entries = 0;
        cached.listed.clear();
        cached.error = read_entries(handle, [&](std::string_view name, Kind kind,
                                                std::int64_t modified) {
            ++cached.entries;
            if (kind == Kind::Folder || (kind == Kind::File && !hidden && !name.starts_with('.'))) {
                cached.listed.push_back({std::string(name), kind, modified});
            }
        });
    }

    // Folders of the root that the listing no longer met are forgotten.
    void forget_unseen(const std::string& root) {
        for (auto it = folders.begin(); it != folders.end();) {
            if ((it->first != root && !lies_below(it->first, root)) || it->second.seen) {
                it->second.seen = false;
                ++it;
                continue;
            }
            it = folders.erase(it);
        }
    }
};

FolderTreeTracker::FolderTreeTracker() : state_(std::make_unique<State>()) {}

FolderTreeTracker::~FolderTreeTracker() = default;

FolderTree FolderTreeTracker::list(const fs::path& root) {
    State& state = *state_;
    const std::string key = path_text(root);
    state.tree = FolderTree();
    state.any_changed = false;
    state.tree.folders.push_back({root, 0, 0, false, false, false});
    if (const auto listed = state.roots.find(key); listed != state.roots.end()) {
        state.take_notices(*listed->second);
    }
    // The root is opened at every listing: what lies above it may have changed.
    UniqueHandle opened;
    const DWORD error = open_root(root, 0, opened);
    const auto identity = error == 0 ? identity_of(opened.get()) : std::nullopt;
    if (!identity) {
        fail(state.tree, 0, error != 0 ? error : GetLastError());
        state.roots.erase(key);
    } else {
        state.follow(root, *identity);
        ListedRoot& listed = *state.roots[key];
        state.following = listed.following;
        FolderHandle handle(std::move(opened), 0);
        state.list(handle, 0);
        listed.changed = state.any_changed || static_cast<bool>(state.tree.error);
    }
    state.forget_unseen(key);
    if (!state.tree.error) {
        state.tree.files_before_error = state.tree.files.size();
    }
    return std::exchange(state.tree, FolderTree());
}

bool FolderTreeTracker::unchanged(const fs::path& root) {
    return state_->settled(root);
}

void FolderTreeTracker::forget() {
    state_->forget();
}

}  // namespace tarvel::platform
