#pragma once
// The lock test of the platform: whether another process writes a file or holds an
// exclusive lock on it, asked through one descriptor that is opened read-only and
// closed again, so the file is neither changed nor created.
namespace tarvel::platform {

// The file name relative to the folder open as folder_fd (AT_FDCWD: the current folder,
// or an absolute name). With follow_links false a symbolic link is not followed and
// counts as locked. A file that cannot be opened counts as locked.
bool is_locked_at(int folder_fd, const char* name, bool follow_links);

}  // namespace tarvel::platform
