#pragma once
// Opens a name relative to a folder held open, as NtCreateFile does with a root folder:
// the name is looked up in that folder whatever has become of its path since, and with
// FILE_OPEN_REPARSE_POINT among the options a link or junction is opened as itself
// instead of followed.
#include <windows.h>
// After windows.h, which it needs.
#include <winternl.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "platforms/base/exclusive_file.hpp"
#include "platforms/windows/unique_handle.hpp"

namespace tarvel::platform {

// The answers of NtCreateFile that callers tell apart.
inline constexpr NTSTATUS FILE_IS_A_DIRECTORY = static_cast<NTSTATUS>(0xC00000BAL);
inline constexpr NTSTATUS NOT_A_DIRECTORY = static_cast<NTSTATUS>(0xC0000103L);

struct OpenedAt {
    UniqueHandle handle;
    NTSTATUS status = 0;

    bool opened() const { return static_cast<bool>(handle); }
    // The Win32 error code of a failed open.
    DWORD error() const;
    // The name, or a folder on its way, does not exist.
    bool missing() const;
};

// name is UTF-8; access, share, disposition (FILE_OPEN, FILE_CREATE, FILE_OPEN_IF) and
// options as NtCreateFile takes them. Every handle is synchronous.
OpenedAt open_at(HANDLE folder, std::string_view name, ACCESS_MASK access, ULONG share,
                 ULONG disposition, ULONG options);

// The entry's attributes and reparse tag; false when they cannot be read.
bool read_attribute_tag(HANDLE handle, FILE_ATTRIBUTE_TAG_INFO& info);
// A symbolic link or a junction: a reparse point that stands for another name.
bool is_link(const FILE_ATTRIBUTE_TAG_INFO& info);

// What the entry open as handle is; shown names it in errors. Throws OSError.
FileStatus status_of(HANDLE handle, const std::filesystem::path& shown);

// Marks the entry open as handle for deletion when its last handle closes; an error
// code, 0 on success.
DWORD delete_on_close(HANDLE handle);

// A FILETIME-scaled time (100 ns since 1601) to nanoseconds since 1970 and back.
std::int64_t unix_nanoseconds(std::int64_t file_time);
FILETIME file_time(std::int64_t unix_nanoseconds);

}  // namespace tarvel::platform
