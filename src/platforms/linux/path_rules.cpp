/*
 * Turns user-written paths into absolute ones and compares paths by their parts, without looking
 * at the file system.
 */
#include "platforms/base/path_rules.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>

#include "common/path_text.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

std::optional<fs::path> absolute_path(std::string_view text) {
    std::string expanded(text);
    // Only the caller's own home is expanded: with HOME=/home/a, "~/x" becomes "/home/a/x".
    // "~bob", or "~" without a usable HOME, fails the test for a leading slash.
    if (text == "~" || text.starts_with("~/")) {
        if (const auto home = home_folder()) {
            expanded = path_text(*home) + std::string(text.substr(1));
        }
    }
    if (!expanded.starts_with('/') || expanded.find('\\') != std::string::npos) {
        return std::nullopt;
    }
    return utf8_path(expanded);
}

// Compares whole parts, so /a/bc is not within /a/b, while a path is within itself.
bool path_within(const fs::path& inner, const fs::path& outer) {
    const auto [outer_end, inner_end] =
        std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return outer_end == outer.end();
}

std::optional<fs::path> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
        return std::nullopt;
    }
    return utf8_path(home);
}

}  // namespace tarvel::platform
