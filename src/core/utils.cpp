/*
 * Locates the folder of runtime resources and builds paths below it, preferring an environment
 * override, then an installed share folder, then TARVEL_SOURCE_DIR.
 */
#include "core/utils.hpp"

#include <cstdlib>

#include "platforms/base/system.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

ConfigFact* Utils::config = nullptr;

fs::path Utils::get_runtime_base_dir() {
    if (const char* dir = std::getenv("TARVEL_RESOURCE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    std::error_code ec;
    // An executable at /usr/bin/x leads to /usr/share/brovik-tarvel. With the error code, a folder
    // that cannot be examined counts as absent instead of throwing.
    const fs::path installed =
        platform::executable_path().parent_path().parent_path() / "share" / "brovik-tarvel";
    if (fs::is_directory(installed, ec)) {
        return installed;
    }
    return TARVEL_SOURCE_DIR;
}

fs::path Utils::resolve_runtime_path(std::initializer_list<std::string_view> parts) {
    fs::path path = get_runtime_base_dir();
    for (const auto part : parts) {
        path /= part;
    }
    return path;
}

fs::path Utils::get_icon_image_path(std::string_view name) {
    return resolve_runtime_path({"resources", "icons", name});
}

}  // namespace tarvel::core
