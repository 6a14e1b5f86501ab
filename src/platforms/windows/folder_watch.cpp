#include "platforms/base/folder_watch.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <utility>

#include "platforms/windows/unique_handle.hpp"

namespace tarvel::platform {

namespace {

constexpr DWORD ARRIVALS = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME;

}  // namespace

// One ReadDirectoryChangesW request on the folder, outstanding between waits; its event
// and the wake event are waited for together.
struct FolderWatch::State {
    std::filesystem::path folder;
    UniqueHandle handle;
    UniqueHandle arrived{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    UniqueHandle woken{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    OVERLAPPED request{};
    std::array<DWORD, 1024> notices{};
    bool pending = false;

    ~State() { stop(); }

    // Follows the folder when it is not followed yet and exists now.
    void follow() {
        if (pending) {
            return;
        }
        if (!handle) {
            const HANDLE opened = CreateFileW(
                folder.c_str(), FILE_LIST_DIRECTORY,
                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
            if (opened == INVALID_HANDLE_VALUE) {
                return;
            }
            handle.reset(opened);
        }
        request = OVERLAPPED{};
        request.hEvent = arrived.get();
        pending = ReadDirectoryChangesW(handle.get(), notices.data(),
                                        static_cast<DWORD>(notices.size() * sizeof(DWORD)), FALSE,
                                        ARRIVALS, nullptr, &request, nullptr) != 0;
        if (!pending) {
            handle.reset();
        }
    }

    // The request ends before its buffer goes.
    void stop() {
        if (pending) {
            CancelIoEx(handle.get(), &request);
            DWORD ignored = 0;
            GetOverlappedResult(handle.get(), &request, &ignored, TRUE);
            pending = false;
        }
        handle.reset();
    }

    // True when an arrival was among the notices of the request that completed, also
    // when more came than the buffer holds; a folder removed or moved away (the request
    // fails) is followed again from the next wait.
    bool take_notices() {
        DWORD bytes = 0;
        pending = false;
        if (!GetOverlappedResult(handle.get(), &request, &bytes, FALSE)) {
            const bool overflow = GetLastError() == ERROR_NOTIFY_ENUM_DIR;
            handle.reset();
            return overflow;
        }
        if (bytes == 0) {
            return true;
        }
        const auto* at = reinterpret_cast<const unsigned char*>(notices.data());
        for (;;) {
            const auto& notice = *reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
            if (notice.Action == FILE_ACTION_ADDED ||
                notice.Action == FILE_ACTION_RENAMED_NEW_NAME) {
                return true;
            }
            if (notice.NextEntryOffset == 0) {
                return false;
            }
            at += notice.NextEntryOffset;
        }
    }
};

FolderWatch::FolderWatch(std::filesystem::path folder) : state_(std::make_unique<State>()) {
    state_->folder = std::move(folder);
    state_->follow();
}

FolderWatch::~FolderWatch() = default;

// Notices of other changes (a removal, a write) are taken and the wait goes on.
bool FolderWatch::wait(std::chrono::milliseconds timeout) {
    State& state = *state_;
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(timeout.count());
    for (;;) {
        state.follow();
        const ULONGLONG now = GetTickCount64();
        const DWORD left =
            now >= end ? 0 : static_cast<DWORD>(std::min<ULONGLONG>(end - now, INFINITE - 1));
        const std::array<HANDLE, 2> events{state.woken.get(), state.arrived.get()};
        const DWORD ready =
            WaitForMultipleObjects(state.pending ? 2 : 1, events.data(), FALSE, left);
        if (ready != WAIT_OBJECT_0 + 1) {
            return false;  // woken, or the time is up
        }
        if (state.take_notices()) {
            return true;
        }
        if (!state.handle) {
            return false;  // the folder went: followed again from the next wait
        }
    }
}

void FolderWatch::wake() {
    SetEvent(state_->woken.get());
}

}  // namespace tarvel::platform
