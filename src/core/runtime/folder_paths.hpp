#pragma once
// Folder paths as administrators give them: their absolute form and whether two of
// them overlap.
#include <filesystem>

namespace tarvel::core {

// The absolute form of a path: a leading "~" expanded to the home folder, symbolic
// links resolved as far as the path exists, no trailing "/". Throws ValueError
// "Choose an absolute local path or a UNC network path." for a relative path and for
// one with a drive letter or a backslash.
std::filesystem::path normalized(const std::filesystem::path& path);

// True when both paths, normalised, are equal or one is a folder above the other
// (component by component, so "/data" and "/data2" do not overlap). Normalisation
// errors propagate.
bool overlaps(const std::filesystem::path& first, const std::filesystem::path& second);

}  // namespace tarvel::core
