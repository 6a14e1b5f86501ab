#pragma once
// File-system operations whose effect must reach the disk or must not follow links.
#include <filesystem>
#include <vector>

namespace tarvel::platform {

// Forces a file's content, or a folder's entries, to the disk. Throws OSError.
void sync_file(const std::filesystem::path& path);
void sync_directory(const std::filesystem::path& path);
// Forces the content of each of the files to the disk, every file's write started
// before any is waited for, so that a group costs about one flush of the disk rather
// than one per file. A link is never followed. Throws OSError for the first file that
// cannot be opened or forced; the others are forced all the same.
void sync_files(const std::vector<std::filesystem::path>& paths);
// Forces everything written to the file systems that hold the paths to the disk, each
// file system once: one call for a whole group of new files instead of one per file.
// Throws OSError.
void sync_file_systems(const std::vector<std::filesystem::path>& paths);
// Gives the file to the permission bits and the owner of the file from, so a file
// that replaces another one is open to the same accounts. An owner this account may
// not give away is left as it is. Throws OSError.
void copy_mode_and_owner(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes a folder only when it is empty: never a file, and a symbolic link is refused
// rather than followed. Throws OSError (not empty, in use, access denied, no folder).
void remove_empty_directory(const std::filesystem::path& path);

}  // namespace tarvel::platform
