#pragma once
// A handle with one owner, closed when the owner goes.
#include <windows.h>

namespace tarvel::platform {

class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept;
    UniqueHandle& operator=(UniqueHandle&& other) noexcept;
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { reset(); }

    HANDLE get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }
    // Closes the handle held and takes the new one.
    void reset(HANDLE handle = nullptr);
    // Hands the handle to the caller, who closes it (and sees what closing reports).
    HANDLE release();

  private:
    HANDLE handle_ = nullptr;
};

}  // namespace tarvel::platform
