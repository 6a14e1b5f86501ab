#pragma once
// A folder tree read the way find reads it: every folder once, entry types from the
// folder's own listing, and a file's status taken relative to its open folder only when
// its time is asked for, so a large tree costs about one system call per file instead
// of a path walk per file and question.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/path_text.hpp"

namespace tarvel::platform {

struct FolderTree {
    struct Folder {
        // The root as given, then root / ... / name.
        std::filesystem::path path;
        // The index of the folder it lies in; the root's is its own.
        std::size_t parent = 0;
        // Every entry it holds: files, folders, links and hidden names alike.
        std::size_t entries = 0;
        // Its name or a folder's above it begins with ".": its files are not listed.
        bool hidden = false;
        // It could not be opened or read to its end; entries counts what was read.
        bool unread = false;
        // Taken from the tracker's listing before, in which it was read, with no change
        // to its entries since; a listing that reads it sets false.
        bool unchanged = false;
        // Followed by the system's change notices, which a change of one of its files'
        // times sends too: the times of a folder taken unchanged are its files' times now.
        bool followed = false;
    };
    struct File {
        std::uint32_t folder;  // index into folders
        std::uint32_t name;    // offset into names
        // The last write time in nanoseconds since 1970-01-01 UTC; none when times were
        // not asked for or the status could not be read (the file went away, the folder
        // may be read but not searched).
        std::optional<std::int64_t> modified_ns;
    };
    // A folder comes before the folders in it.
    std::vector<Folder> folders;
    // In the order of the folders' entries; a subfolder's files come where the
    // subfolder is met.
    std::vector<File> files;
    // The files' names, each ended by a NUL, in one block.
    std::string names;
    // The first folder that could not be opened or read; the walk goes on past it.
    std::error_code error;
    // How many files were listed before that failure: all of them without one.
    std::size_t files_before_error = 0;

    std::string_view name_of(const File& file) const { return names.c_str() + file.name; }
    std::filesystem::path path_of(const File& file) const {
        return folders[file.folder].path / utf8_path(name_of(file));
    }
};

// The regular files at any depth below root. Names beginning with "." are left out and
// such folders are read only for their entry counts; symbolic links below the root are
// counted but neither listed nor followed. with_times reads every listed file's time.
FolderTree list_folder_tree(const std::filesystem::path& root, bool with_times = true);

// Lists trees again and again as list_folder_tree(root) would, reading again only the
// folders whose entries changed since the last listing: every folder it has read is
// followed by a change notice of the system. A folder that cannot be followed (on a
// network or FUSE file system, where changes made elsewhere send no notice, or past the
// system's limit of notices) is read again when its modification time is no longer the
// one it had when it was read, and at every listing while that time was less than two
// seconds old when it was read. Lost notices have every folder read again. A root that
// names another folder than at its last listing is read again whole; a root that is a
// symbolic link is not followed (an error of the listing).
class FolderTreeTracker {
  public:
    FolderTreeTracker();
    ~FolderTreeTracker();
    FolderTreeTracker(const FolderTreeTracker&) = delete;
    FolderTreeTracker& operator=(const FolderTreeTracker&) = delete;

    FolderTree list(const std::filesystem::path& root);
    // True when a listing of root now would read no folder again and give what the last
    // one gave: root was listed before and is the same folder, and nothing below it
    // changed since, as the notices and the times of the folders without one tell.
    bool unchanged(const std::filesystem::path& root);
    // Every folder is read again at its next listing, as at the first one.
    void forget();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvel::platform
