#pragma once
// Whole-file replacement for the files of the machine's service manager.
#include <filesystem>
#include <string_view>

namespace tarvel::platform {

// Replaces the file with the text through a temporary file in the same folder: a reader
// sees the old file or the new one, never a part, also after a crash. The file is
// readable by everyone (mode 0644). Throws OSError.
void write_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace tarvel::platform
