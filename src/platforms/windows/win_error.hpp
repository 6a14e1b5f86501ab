#pragma once
// OSError texts in the "[WinError N] reason: 'path' (what)" form.
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvel::platform {

// The system's text for the error code, without its closing line break.
std::string win_error_text(DWORD error);

[[noreturn]] void throw_win_error(DWORD error, std::string_view what,
                                  const std::filesystem::path& path);

// FileExistsError when the error says the name is taken, OSError for every other one.
[[noreturn]] void throw_win_file_error(DWORD error, std::string_view what,
                                       const std::filesystem::path& path);

}  // namespace tarvel::platform
