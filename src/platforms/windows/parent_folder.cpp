#include "platforms/windows/parent_folder.hpp"

#include "common/path_text.hpp"

namespace tarvel::platform {

OpenFolder open_parent_folder(const std::filesystem::path& path) {
    const std::filesystem::path parent = path.parent_path();
    return OpenFolder::open(parent.empty() ? std::filesystem::path(".") : parent);
}

std::string entry_name(const std::filesystem::path& path) {
    return path_text(path.filename());
}

}  // namespace tarvel::platform
