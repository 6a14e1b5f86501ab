#include "platforms/windows/wide_text.hpp"

#include <windows.h>

#include <limits>

#include "common/error.hpp"

namespace tarvel::platform {

namespace {

int int_size(std::size_t size) {
    if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw ValueError("Text too long");
    }
    return static_cast<int>(size);
}

}  // namespace

std::wstring to_wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                         int_size(text.size()), nullptr, 0);
    if (size == 0) {
        throw ValueError("Text is not valid UTF-8");
    }
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), int_size(text.size()),
                        wide.data(), size);
    return wide;
}

std::string to_utf8(std::wstring_view text) {
    if (text.empty()) {
        return {};
    }
    const int size = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                         int_size(text.size()), nullptr, 0, nullptr, nullptr);
    if (size == 0) {
        throw ValueError("Text is not valid UTF-16");
    }
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), int_size(text.size()),
                        utf8.data(), size, nullptr, nullptr);
    return utf8;
}

}  // namespace tarvel::platform
