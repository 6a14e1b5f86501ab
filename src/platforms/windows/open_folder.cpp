#include "platforms/base/open_folder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/path_text.hpp"
#include "platforms/windows/file_handles.hpp"
#include "platforms/windows/handle_at.hpp"
#include "platforms/windows/lock_probe.hpp"
#include "platforms/windows/wide_text.hpp"
#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

// A held folder may itself be renamed or removed by others, as on a system where an
// open folder holds no name.
constexpr ULONG SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
constexpr ACCESS_MASK FOLDER_ACCESS = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

// Opens the entry itself (a link as a link) for the access, or throws OSError.
UniqueHandle open_entry(HANDLE folder, const std::string& name, ACCESS_MASK access, ULONG options,
                        const fs::path& shown) {
    OpenedAt entry =
        open_at(folder, name, access, SHARE_ALL, FILE_OPEN, options | FILE_OPEN_REPARSE_POINT);
    if (!entry.opened()) {
        throw_win_error(entry.error(), "NtCreateFile", shown);
    }
    return std::move(entry.handle);
}

bool same_volume(HANDLE one, HANDLE other) {
    BY_HANDLE_FILE_INFORMATION first{};
    BY_HANDLE_FILE_INFORMATION second{};
    return GetFileInformationByHandle(one, &first) && GetFileInformationByHandle(other, &second) &&
           first.dwVolumeSerialNumber == second.dwVolumeSerialNumber;
}

// Gives the entry open as entry the name to_name in the folder to; an error code, 0 on
// success. The name travels in the variable-length tail of FILE_RENAME_INFO, which is
// the system's FILE_RENAME_INFORMATION; it goes to NtSetInformationFile as it is, since
// Wine's SetFileInformationByHandle reads the name as a path of its own.
DWORD rename_entry(HANDLE entry, HANDLE to, const std::string& to_name, bool replace) {
    const std::wstring name = to_wide(to_name);
    const std::size_t bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    info->RootDirectory = to;
    info->FileNameLength = static_cast<DWORD>(bytes);
    std::copy(name.begin(), name.end(), info->FileName);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status = NtSetInformationFile(
        entry, &io, info, static_cast<ULONG>(buffer.size()), FileRenameInformation);
    const DWORD error = status >= 0 ? 0 : RtlNtStatusToDosError(status);
    // Wine looks for the name before it sees that the folders lie on different volumes;
    // the caller hears what Windows says first, so it may still copy the file over.
    if (error == ERROR_ALREADY_EXISTS && !same_volume(entry, to)) {
        return ERROR_NOT_SAME_DEVICE;
    }
    return error;
}

// Takes back a copy after a failure, which is the error the caller hears of.
void remove_quietly(const OpenFolder& folder, const std::string& name) {
    try {
        folder.remove(name);
    } catch (const OSError&) {
    }
}

}  // namespace

struct OpenFolder::Impl {
    UniqueHandle handle;
    fs::path path;
};

OpenFolder::OpenFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OpenFolder OpenFolder::open(const fs::path& path) {
    UniqueHandle folder(CreateFileW(path.c_str(), FOLDER_ACCESS | SYNCHRONIZE, SHARE_ALL, nullptr,
                                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (folder.get() == INVALID_HANDLE_VALUE) {
        folder.release();
        throw_win_error(GetLastError(), "CreateFileW", path);
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(folder.get(), &info)) {
        throw_win_error(GetLastError(), "GetFileInformationByHandle", path);
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        throw_win_error(ERROR_DIRECTORY, "CreateFileW", path);
    }
    return OpenFolder(std::make_unique<Impl>(Impl{std::move(folder), path}));
}

OpenFolder OpenFolder::open_below(const fs::path& root, const fs::path& relative, bool create) {
    return open(root).below(relative, create);
}

OpenFolder OpenFolder::below(const fs::path& relative, bool create) const {
    std::optional<OpenFolder> folder;
    for (const auto& part : relative) {
        const std::string name = path_text(part);
        if (name.empty() || name == ".") {
            continue;
        }
        if (name == "..") {
            throw LinkRefusedError(fmt::format("{} leaves the folder {}", path_text(relative),
                                               path_text(impl_->path)));
        }
        folder = (folder ? *folder : *this).child(name, create);
    }
    if (folder) {
        return std::move(*folder);
    }
    // The folder itself, opened again from its handle: an empty name names the root.
    return child("", false);
}

OpenFolder OpenFolder::child(const std::string& name, bool create) const {
    const fs::path path = name.empty() ? impl_->path : impl_->path / utf8_path(name);
    OpenedAt folder =
        open_at(impl_->handle.get(), name, FOLDER_ACCESS, SHARE_ALL,
                create ? FILE_OPEN_IF : FILE_OPEN, FILE_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!folder.opened()) {
        if (folder.status == NOT_A_DIRECTORY) {
            // A link to a file is no folder either; tell it apart from a plain file.
            const OpenedAt entry = open_at(impl_->handle.get(), name, FILE_READ_ATTRIBUTES,
                                           SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT);
            FILE_ATTRIBUTE_TAG_INFO tag{};
            if (entry.opened() && read_attribute_tag(entry.handle.get(), tag) && is_link(tag)) {
                throw LinkRefusedError(
                    fmt::format("{} is a link and is not followed", path_text(path)));
            }
        }
        throw_win_error(folder.error(), "NtCreateFile", path);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!read_attribute_tag(folder.handle.get(), tag)) {
        throw_win_error(GetLastError(), "GetFileInformationByHandleEx", path);
    }
    if (is_link(tag)) {
        throw LinkRefusedError(fmt::format("{} is a link and is not followed", path_text(path)));
    }
    return OpenFolder(std::make_unique<Impl>(Impl{std::move(folder.handle), path}));
}

OpenFolder::OpenFolder(OpenFolder&& other) noexcept = default;
OpenFolder& OpenFolder::operator=(OpenFolder&& other) noexcept = default;
OpenFolder::~OpenFolder() = default;

void OpenFolder::rename_no_replace(const std::string& name, const OpenFolder& to,
                                   const std::string& to_name) const {
    const UniqueHandle entry =
        open_entry(impl_->handle.get(), name, DELETE, 0, impl_->path / utf8_path(name));
    const DWORD error = rename_entry(entry.get(), to.impl_->handle.get(), to_name, false);
    if (error != 0) {
        throw_win_file_error(error, "SetFileInformationByHandle",
                             to.impl_->path / utf8_path(to_name));
    }
}

void OpenFolder::replace(const std::string& name, const std::string& to_name) const {
    const UniqueHandle entry =
        open_entry(impl_->handle.get(), name, DELETE, 0, impl_->path / utf8_path(name));
    const DWORD error = rename_entry(entry.get(), impl_->handle.get(), to_name, true);
    if (error != 0) {
        throw_win_error(error, "SetFileInformationByHandle", impl_->path / utf8_path(to_name));
    }
}

void OpenFolder::move_file(const std::string& name, const OpenFolder& to,
                           const std::string& to_name) const {
    const UniqueHandle entry =
        open_entry(impl_->handle.get(), name, DELETE, 0, impl_->path / utf8_path(name));
    const DWORD error = rename_entry(entry.get(), to.impl_->handle.get(), to_name, false);
    if (error == 0) {
        return;
    }
    if (error != ERROR_NOT_SAME_DEVICE) {
        throw_win_file_error(error, "SetFileInformationByHandle",
                             to.impl_->path / utf8_path(to_name));
    }
    copy_file(name, to, to_name);
    const DWORD removed = delete_on_close(entry.get());
    if (removed != 0) {
        // Two copies would stage or upload the document twice; only the source stays.
        remove_quietly(to, to_name);
        throw_win_error(removed, "SetFileInformationByHandle", impl_->path / utf8_path(name));
    }
}

void OpenFolder::copy_file(const std::string& name, const OpenFolder& to,
                           const std::string& to_name) const {
    const ReadOnlyFile source = open_for_reading(name);
    const FileStatus source_status =
        status_of(source.impl_->handle.get(), impl_->path / utf8_path(name));
    ExclusiveFile copy = to.create_exclusive(to_name);
    try {
        std::vector<char> buffer(1 << 16);
        std::uint64_t offset = 0;
        for (;;) {
            const std::size_t got = source.read_at(offset, buffer.data(), buffer.size());
            if (got == 0) {
                break;
            }
            copy.write(std::string_view(buffer.data(), got));
            offset += got;
        }
        copy.sync();
        copy.close();
        const auto copied = to.status(to_name);
        if (!copied || copied->size != source_status.size) {
            throw OSError(
                fmt::format("Copy of {} is incomplete", path_text(impl_->path / utf8_path(name))));
        }
        to.set_file_times(to_name, source_status.modified_ns);
        to.sync();
    } catch (...) {
        copy = ExclusiveFile(nullptr);
        remove_quietly(to, to_name);
        throw;
    }
}

void OpenFolder::read_file(const std::string& name,
                           const std::function<void(std::string_view chunk)>& read) const {
    const ReadOnlyFile file = open_for_reading(name);
    std::vector<char> buffer(1 << 16);
    std::uint64_t offset = 0;
    for (;;) {
        const std::size_t got = file.read_at(offset, buffer.data(), buffer.size());
        if (got == 0) {
            return;
        }
        read(std::string_view(buffer.data(), got));
        offset += got;
    }
}

ReadOnlyFile OpenFolder::open_for_reading(const std::string& name) const {
    return ReadOnlyFile(
        ReadOnlyFile::Impl::open_at(impl_->handle.get(), name, impl_->path / utf8_path(name)));
}

bool OpenFolder::remove(const std::string& name) const {
    const fs::path path = impl_->path / utf8_path(name);
    const OpenedAt entry =
        open_at(impl_->handle.get(), name, DELETE, SHARE_ALL, FILE_OPEN, FILE_OPEN_REPARSE_POINT);
    if (!entry.opened()) {
        if (entry.missing()) {
            return false;
        }
        throw_win_error(entry.error(), "NtCreateFile", path);
    }
    const DWORD error = delete_on_close(entry.handle.get());
    if (error != 0) {
        throw_win_error(error, "SetFileInformationByHandle", path);
    }
    return true;
}

void OpenFolder::remove_empty_folder(const std::string& name) const {
    const fs::path path = impl_->path / utf8_path(name);
    const UniqueHandle folder = open_entry(impl_->handle.get(), name, DELETE | FILE_READ_ATTRIBUTES,
                                           FILE_DIRECTORY_FILE, path);
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!read_attribute_tag(folder.get(), tag)) {
        throw_win_error(GetLastError(), "GetFileInformationByHandleEx", path);
    }
    if (is_link(tag)) {
        throw_win_error(ERROR_DIRECTORY, "remove a folder", path);
    }
    const DWORD error = delete_on_close(folder.get());
    if (error != 0) {
        throw_win_error(error, "SetFileInformationByHandle", path);
    }
}

ExclusiveFile OpenFolder::create_exclusive(const std::string& name) const {
    return ExclusiveFile(
        ExclusiveFile::Impl::create_at(impl_->handle.get(), name, impl_->path / utf8_path(name)));
}

void OpenFolder::set_file_times(const std::string& name, std::int64_t nanoseconds) const {
    const fs::path path = impl_->path / utf8_path(name);
    const UniqueHandle entry =
        open_entry(impl_->handle.get(), name, FILE_WRITE_ATTRIBUTES, 0, path);
    const FILETIME time = file_time(nanoseconds);
    if (!SetFileTime(entry.get(), nullptr, &time, &time)) {
        throw_win_error(GetLastError(), "SetFileTime", path);
    }
}

std::optional<FileStatus> OpenFolder::status(const std::string& name) const {
    const fs::path path = impl_->path / utf8_path(name);
    const OpenedAt entry = open_at(impl_->handle.get(), name, FILE_READ_ATTRIBUTES, SHARE_ALL,
                                   FILE_OPEN, FILE_OPEN_REPARSE_POINT);
    if (!entry.opened()) {
        if (entry.missing()) {
            return std::nullopt;
        }
        throw_win_error(entry.error(), "NtCreateFile", path);
    }
    return status_of(entry.handle.get(), path);
}

bool OpenFolder::is_same_folder(const OpenFolder& other) const {
    BY_HANDLE_FILE_INFORMATION mine{};
    BY_HANDLE_FILE_INFORMATION theirs{};
    if (!GetFileInformationByHandle(impl_->handle.get(), &mine)) {
        throw_win_error(GetLastError(), "GetFileInformationByHandle", impl_->path);
    }
    if (!GetFileInformationByHandle(other.impl_->handle.get(), &theirs)) {
        throw_win_error(GetLastError(), "GetFileInformationByHandle", other.impl_->path);
    }
    return mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
           mine.nFileIndexHigh == theirs.nFileIndexHigh &&
           mine.nFileIndexLow == theirs.nFileIndexLow;
}

bool OpenFolder::is_file_locked(const std::string& name) const {
    return is_locked_at(impl_->handle.get(), name);
}

// A folder's entries reach the disk with a flush of a handle that may change them.
void OpenFolder::sync() const {
    const OpenedAt folder =
        open_at(impl_->handle.get(), "", FILE_ADD_FILE, SHARE_ALL, FILE_OPEN, FILE_DIRECTORY_FILE);
    if (!folder.opened()) {
        throw_win_error(folder.error(), "NtCreateFile", impl_->path);
    }
    if (!FlushFileBuffers(folder.handle.get())) {
        throw_win_error(GetLastError(), "FlushFileBuffers", impl_->path);
    }
}

const fs::path& OpenFolder::path() const {
    return impl_->path;
}

void OpenFolder::write_file(const std::string& name, std::string_view data) const {
    ExclusiveFile file = create_exclusive(name);
    try {
        file.write(data);
    } catch (...) {
        delete_on_close(file.impl_->handle.get());
        throw;
    }
    file.close();
}

}  // namespace tarvel::platform
