/*
 * Collects the files of a folder tree as sorted relative paths, judging each entry by its own type
 * and not by what a link points to.
 */
#include "support/file_tree.hpp"

#include <algorithm>

namespace tarvel::test {

namespace fs = std::filesystem;

std::vector<std::string> files_below(const fs::path& folder, Links links) {
    std::vector<std::string> files;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) {
        return files;
    }
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const fs::file_status status = entry.symlink_status();
        const bool listed =
            fs::is_regular_file(status) || (links == Links::List && fs::is_symlink(status));
        if (listed) {
            files.push_back(entry.path().lexically_relative(folder).generic_string());
        }
    }
    // The iterator's order is unspecified; sorting makes results comparable.
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace tarvel::test
