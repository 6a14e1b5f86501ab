/*
 * Brings paths to one absolute, link-resolved form, then compares them by component, so two
 * spellings of a folder count as the same.
 */
#include "core/runtime/folder_paths.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/error.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

bool is_within(const fs::path& inner, const fs::path& outer) {
    // Stops at the first differing component. If outer is used up, inner begins with it: "/data"
    // contains "/data/in" but not "/data2".
    const auto [outer_end, inner_end] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

}  // namespace

fs::path normalized(const fs::path& path) {
    std::string text = path.string();
    // "~bob" is not expanded, nor is "~" without HOME; both then fail the absolute path check.
    if (text == "~" || text.starts_with("~/")) {
        if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
            text = home + text.substr(1);
        }
    }
    if (!text.starts_with('/') || text.find('\\') != std::string::npos) {
        throw ValueError("Choose an absolute local path or a UNC network path.");
    }
    fs::path result = fs::weakly_canonical(text);
    // A trailing slash leaves an empty last component, which would spoil the comparison in
    // is_within.
    if (result.has_relative_path() && result.filename().empty()) {
        result = result.parent_path();
    }
    return result;
}

bool overlaps(const fs::path& first, const fs::path& second) {
    const fs::path a = normalized(first);
    const fs::path b = normalized(second);
    return is_within(a, b) || is_within(b, a);
}

}  // namespace tarvel::core
