#pragma once
// What a folder holds, for tests to compare with what they expect.
#include <filesystem>
#include <string>
#include <vector>

namespace tarvel::test {

enum class Links {
    Skip,  // only regular files are listed
    List,  // links (to files or folders, even dangling ones) are listed too, never followed
};

// The files below the folder as paths relative to it with "/" between the parts,
// sorted; folders are walked, not listed. Empty when the folder is missing.
std::vector<std::string> files_below(const std::filesystem::path& folder,
                                     Links links = Links::Skip);

}  // namespace tarvel::test
