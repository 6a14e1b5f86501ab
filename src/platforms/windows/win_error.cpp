#include "platforms/windows/win_error.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "platforms/base/exclusive_file.hpp"
#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {

std::string win_error_text(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text == nullptr ? L"" : text, length);
    LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' ||
                                message.back() == L' ' || message.back() == L'.')) {
        message.pop_back();
    }
    return message.empty() ? fmt::format("error {}", error) : to_utf8(message);
}

void throw_win_error(DWORD error, std::string_view what, const std::filesystem::path& path) {
    throw OSError(fmt::format("[WinError {}] {}: '{}' ({})", error, win_error_text(error),
                              path_text(path), what));
}

void throw_win_file_error(DWORD error, std::string_view what, const std::filesystem::path& path) {
    if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        throw FileExistsError(fmt::format("[WinError {}] {}: '{}' ({})", error,
                                          win_error_text(error), path_text(path), what));
    }
    throw_win_error(error, what, path);
}

}  // namespace tarvel::platform
