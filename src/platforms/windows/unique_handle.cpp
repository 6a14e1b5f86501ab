#include "platforms/windows/unique_handle.hpp"

#include <utility>

namespace tarvel::platform {

UniqueHandle::UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}

UniqueHandle& UniqueHandle::operator=(UniqueHandle&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void UniqueHandle::reset(HANDLE handle) {
    if (handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE) {
        CloseHandle(handle_);
    }
    handle_ = handle;
}

HANDLE UniqueHandle::release() {
    return std::exchange(handle_, nullptr);
}

}  // namespace tarvel::platform
