#pragma once
// Folder paths as administrators give them: their absolute form and whether two of
// them overlap.
#include <filesystem>

namespace tarvel::core {

// The absolute form of a path: absolute by the system's rules
// (platforms/base/path_rules.hpp), symbolic links resolved as far as the path exists,
// no trailing separator. Throws ValueError "Choose an absolute local path or a UNC
// network path." for a path that is not absolute there.
std::filesystem::path normalized(const std::filesystem::path& path);

// True when both paths, normalised, are equal or one is a folder above the other
// (component by component, so "/data" and "/data2" do not overlap; names compared as
// the system compares them). Normalisation errors propagate.
bool overlaps(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace tarvel::core
