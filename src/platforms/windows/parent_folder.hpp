#pragma once
// The folder a path names its entry in, held open, so that the calls that take a path
// act through the same relative opens as those of an OpenFolder.
#include <filesystem>
#include <string>

#include "platforms/base/open_folder.hpp"

namespace tarvel::platform {

// The current folder for a bare name. Throws OSError.
OpenFolder open_parent_folder(const std::filesystem::path& path);
// The entry's name in that folder, as UTF-8.
std::string entry_name(const std::filesystem::path& path);

}  // namespace tarvel::platform
