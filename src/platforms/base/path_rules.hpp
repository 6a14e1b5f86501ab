#pragma once
// How this system writes folder paths: which texts name an absolute path, when one
// path lies within another, and the user's home folder. Windows: a drive with a root
// ("C:\Scans", "c:/Scans") or a UNC path ("\\server\share"), names compared without
// case, either separator. Linux: a path beginning with "/" (after "~" is expanded),
// names compared exactly, "/" only.
#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvel::platform {

// The UTF-8 text as an absolute path; none for a relative path or one this system
// does not write (a drive letter or a backslash on Linux, "~" or "/srv" on Windows).
std::optional<std::filesystem::path> absolute_path(std::string_view text);
// True when inner is outer or lies below it, component by component ("/data2" is not
// within "/data"). Both are taken as given: normalise them first.
bool path_within(const std::filesystem::path& inner, const std::filesystem::path& outer);
// The user's home folder when the environment names an absolute one ($HOME on Linux,
// %USERPROFILE% on Windows); none otherwise, never a relative folder.
std::optional<std::filesystem::path> home_folder();

}  // namespace tarvel::platform
