#include "platforms/base/file_lock.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <utility>

#include "common/error.hpp"
#include "common/path_text.hpp"

namespace tarvel::platform {

namespace {

[[noreturn]] void fail(DWORD error, std::string_view call, const std::filesystem::path& path) {
    throw OSError(fmt::format("[WinError {}] {} failed: '{}'", error, call, path_text(path)));
}

}  // namespace

// A byte-range lock on the first byte through a handle of the lock's own: closing the
// handle (also when the process ends) releases it. LockFileEx locks belong to their
// handle, so two holders in one process exclude each other too.
struct FileLock::Impl {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~Impl() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& path) {
    // Read access is enough for a byte-range lock, so accounts that may only read the
    // lock file can still take part; other holders may open, rename and delete it.
    auto impl = std::make_unique<Impl>();
    impl->handle = CreateFileW(path.c_str(), GENERIC_READ,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (impl->handle == INVALID_HANDLE_VALUE) {
        fail(GetLastError(), "CreateFileW", path);
    }
    OVERLAPPED at{};
    if (!LockFileEx(impl->handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
        const DWORD error = GetLastError();
        if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
            return std::nullopt;
        }
        fail(error, "LockFileEx", path);
    }
    return FileLock(std::move(impl));
}

FileLock::FileLock(FileLock&& other) noexcept = default;
FileLock& FileLock::operator=(FileLock&& other) noexcept = default;
FileLock::~FileLock() = default;

}  // namespace tarvel::platform
