/*
 * Lists what a folder holds as sorted relative paths. The sort is needed because directory
 * iteration has no specified order.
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
        // Looks at the link itself; following it would list a link to a file as a regular file
        // even under Links::Skip.
        const fs::file_status status = entry.symlink_status();
        const bool listed =
            fs::is_regular_file(status) || (links == Links::List && fs::is_symlink(status));
        if (listed) {
            // As UTF-8 on every system: generic_string() would use the code page on Windows.
            const std::u8string name = entry.path().lexically_relative(folder).generic_u8string();
            files.emplace_back(name.begin(), name.end());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace tarvel::test
