#pragma once
// Paths to and from UTF-8 text, the same on every system. Text in this program is
// UTF-8 (settings, records, listings, the backend's answers); std::filesystem's own
// conversions from std::string use the narrow code page on Windows, which garbles
// every name that is not ASCII. Where text becomes a path or a path becomes text,
// these two are used.
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvel {

std::filesystem::path utf8_path(std::string_view text);
std::string path_text(const std::filesystem::path& path);

}  // namespace tarvel
