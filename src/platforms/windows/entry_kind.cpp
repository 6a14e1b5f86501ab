#include "platforms/base/entry_kind.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/path_text.hpp"

namespace tarvel::platform {

namespace {

bool missing(DWORD error) {
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ||
           error == ERROR_INVALID_NAME || error == ERROR_BAD_NETPATH;
}

}  // namespace

// The entry itself is opened (FILE_FLAG_OPEN_REPARSE_POINT), with no right to its
// content, so a file locked by another process is examined too.
EntryKind entry_kind(const std::filesystem::path& path, std::error_code& error) noexcept {
    error.clear();
    const HANDLE handle = CreateFileW(
        path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (!missing(code)) {
            error.assign(static_cast<int>(code), std::system_category());
        }
        return EntryKind::Missing;
    }
    FILE_ATTRIBUTE_TAG_INFO info{};
    const bool read =
        GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &info, sizeof(info)) != 0;
    const DWORD code = GetLastError();
    CloseHandle(handle);
    if (!read) {
        error.assign(static_cast<int>(code), std::system_category());
        return EntryKind::Missing;
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
        IsReparseTagNameSurrogate(info.ReparseTag)) {
        return EntryKind::Link;
    }
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return EntryKind::Folder;
    }
    return (info.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0 ? EntryKind::Other : EntryKind::File;
}

EntryKind entry_kind(const std::filesystem::path& path) {
    std::error_code error;
    const EntryKind kind = entry_kind(path, error);
    if (error) {
        throw OSError(
            fmt::format("[WinError {}] {}: '{}'", error.value(), error.message(), path_text(path)));
    }
    return kind;
}

}  // namespace tarvel::platform
