#pragma once
// UTF-8 text to and from the UTF-16 of the Win32 calls.
#include <string>
#include <string_view>

namespace tarvel::platform {

// Throws ValueError for text that is not valid UTF-8 (or UTF-16).
std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

}  // namespace tarvel::platform
