#include "platforms/base/exclusive_file.hpp"

#include <limits>
#include <utility>

#include "platforms/base/open_folder.hpp"
#include "platforms/windows/file_handles.hpp"
#include "platforms/windows/handle_at.hpp"
#include "platforms/windows/parent_folder.hpp"
#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

ExclusiveFile::ExclusiveFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ExclusiveFile ExclusiveFile::create(const fs::path& path) {
    return open_parent_folder(path).create_exclusive(entry_name(path));
}

// Others may read the file while it is written, but not write it: the lock test sees a
// file this process writes as one that is not ready. The handle may delete the file, so
// that a failed write leaves nothing behind.
std::unique_ptr<ExclusiveFile::Impl> ExclusiveFile::Impl::create_at(HANDLE folder,
                                                                    const std::string& name,
                                                                    const fs::path& shown) {
    OpenedAt file = platform::open_at(folder, name, FILE_GENERIC_WRITE | DELETE,
                                      FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                                      FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT);
    if (!file.opened()) {
        throw_win_file_error(file.error(), "NtCreateFile", shown);
    }
    return std::make_unique<Impl>(Impl{std::move(file.handle), shown});
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept = default;
ExclusiveFile& ExclusiveFile::operator=(ExclusiveFile&& other) noexcept = default;
ExclusiveFile::~ExclusiveFile() = default;

void ExclusiveFile::write(std::string_view data) {
    while (!data.empty()) {
        const DWORD wanted = static_cast<DWORD>(
            std::min<std::size_t>(data.size(), std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!WriteFile(impl_->handle.get(), data.data(), wanted, &written, nullptr)) {
            throw_win_error(GetLastError(), "WriteFile", impl_->path);
        }
        data.remove_prefix(written);
    }
}

void ExclusiveFile::sync() {
    if (!FlushFileBuffers(impl_->handle.get())) {
        throw_win_error(GetLastError(), "FlushFileBuffers", impl_->path);
    }
}

void ExclusiveFile::close() {
    const HANDLE handle = impl_->handle.release();
    if (handle != nullptr && !CloseHandle(handle)) {
        throw_win_error(GetLastError(), "CloseHandle", impl_->path);
    }
}

void rename_no_replace(const fs::path& from, const fs::path& to) {
    open_parent_folder(from).rename_no_replace(entry_name(from), open_parent_folder(to),
                                               entry_name(to));
}

void set_file_times(const fs::path& path, std::int64_t nanoseconds) {
    open_parent_folder(path).set_file_times(entry_name(path), nanoseconds);
}

std::optional<FileStatus> file_status(const fs::path& path) {
    const UniqueHandle entry(
        CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (entry.get() == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::nullopt;
        }
        throw_win_error(error, "CreateFileW", path);
    }
    return status_of(entry.get(), path);
}

}  // namespace tarvel::platform
