#pragma once
// A folder tree read the way find reads it: every folder once, and each file's status
// taken relative to its open folder, so a large tree costs about one system call per
// file instead of a path walk per file and question.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tarvel::platform {

struct FolderTree {
    struct File {
        std::size_t folder;  // index into folders
        std::string name;
        // The last write time in nanoseconds since 1970-01-01 UTC; none when the status
        // could not be read (the file went away, the folder may be read but not searched).
        std::optional<std::int64_t> modified_ns;
    };
    // The root as given first, then every entered folder as root / ... / name.
    std::vector<std::filesystem::path> folders;
    // In the order of the folders' entries; a subfolder's files come where the
    // subfolder is met.
    std::vector<File> files;
    // Set when a folder could not be opened or read; the walk ends there and keeps what
    // it listed before.
    std::error_code error;
};

// The regular files at any depth below root. Names beginning with "." are left out and
// such folders not entered; symbolic links below the root are neither listed nor
// followed.
FolderTree list_folder_tree(const std::filesystem::path& root);

}  // namespace tarvel::platform
