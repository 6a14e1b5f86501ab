#include "platforms/base/file_sync.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>

#include <optional>

#include "common/error.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/open_folder.hpp"
#include "platforms/windows/handle_at.hpp"
#include "platforms/windows/parent_folder.hpp"
#include "platforms/windows/unique_handle.hpp"
#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

// FlushFileBuffers asks for a handle that may write.
void sync_file(const fs::path& path) {
    const UniqueHandle file(CreateFileW(path.c_str(), GENERIC_WRITE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        throw_win_error(GetLastError(), "CreateFileW", path);
    }
    if (!FlushFileBuffers(file.get())) {
        throw_win_error(GetLastError(), "FlushFileBuffers", path);
    }
}

// One flush after the other: Windows has no flush that is started and waited for later.
void sync_files(const std::vector<fs::path>& paths) {
    std::optional<OSError> failure;
    for (const auto& path : paths) {
        try {
            const UniqueHandle file(CreateFileW(
                path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
            if (file.get() == INVALID_HANDLE_VALUE) {
                throw_win_error(GetLastError(), "CreateFileW", path);
            }
            FILE_ATTRIBUTE_TAG_INFO tag{};
            if (!read_attribute_tag(file.get(), tag)) {
                throw_win_error(GetLastError(), "GetFileInformationByHandleEx", path);
            }
            if (is_link(tag)) {
                throw_win_error(ERROR_CANT_RESOLVE_FILENAME, "a link is not followed", path);
            }
            if (!FlushFileBuffers(file.get())) {
                throw_win_error(GetLastError(), "FlushFileBuffers", path);
            }
        } catch (const OSError& error) {
            if (!failure) {
                failure = error;
            }
        }
    }
    if (failure) {
        throw *failure;
    }
}

void sync_directory(const fs::path& path) {
    OpenFolder::open(path).sync();
}

// A flush of a whole volume needs a handle to the volume, which only administrators may
// open; each file and folder is flushed instead.
void sync_file_systems(const std::vector<fs::path>& paths) {
    for (const auto& path : paths) {
        if (entry_kind(path) == EntryKind::Folder) {
            sync_directory(path);
        } else {
            sync_file(path);
        }
    }
}

// The access list (protected from inheritance or not, as the source's) and, where this
// account may give it, the owner.
void copy_mode_and_owner(const fs::path& from, const fs::path& to) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD read = GetNamedSecurityInfoW(from.c_str(), SE_FILE_OBJECT,
                                             OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                             &owner, nullptr, &dacl, nullptr, &descriptor);
    if (read != ERROR_SUCCESS) {
        throw_win_error(read, "GetNamedSecurityInfoW", from);
    }
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    const SECURITY_INFORMATION inheritance = (control & SE_DACL_PROTECTED) != 0
                                                 ? PROTECTED_DACL_SECURITY_INFORMATION
                                                 : UNPROTECTED_DACL_SECURITY_INFORMATION;
    std::wstring target = to.native();
    const DWORD access = SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT,
                                               DACL_SECURITY_INFORMATION | inheritance, nullptr,
                                               nullptr, dacl, nullptr);
    const DWORD given =
        SetNamedSecurityInfoW(target.data(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, owner,
                              nullptr, nullptr, nullptr);
    LocalFree(descriptor);
    if (access != ERROR_SUCCESS) {
        throw_win_error(access, "SetNamedSecurityInfoW", to);
    }
    if (given != ERROR_SUCCESS && given != ERROR_INVALID_OWNER && given != ERROR_ACCESS_DENIED &&
        given != ERROR_PRIVILEGE_NOT_HELD) {
        throw_win_error(given, "SetNamedSecurityInfoW", to);
    }
}

void remove_empty_directory(const fs::path& path) {
    open_parent_folder(path).remove_empty_folder(entry_name(path));
}

}  // namespace tarvel::platform
