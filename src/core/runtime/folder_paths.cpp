#include "core/runtime/folder_paths.hpp"

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "platforms/base/path_rules.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

fs::path normalized(const fs::path& path) {
    const auto absolute = platform::absolute_path(path_text(path));
    if (!absolute) {
        throw ValueError("Choose an absolute local path or a UNC network path.");
    }
    fs::path result = fs::weakly_canonical(*absolute);
    if (result.has_relative_path() && result.filename().empty()) {
        result = result.parent_path();
    }
    return result;
}

bool overlaps(const fs::path& first, const fs::path& second) {
    const fs::path a = normalized(first);
    const fs::path b = normalized(second);
    return platform::path_within(a, b) || platform::path_within(b, a);
}

}  // namespace tarvel::core
