#include "core/upload/working_folders.hpp"

#include <fmt/format.h>

#include "common/path_text.hpp"
#include "core/upload/upload_folders.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

[[noreturn]] void refuse(const fs::path& folder, std::string_view why) {
    throw platform::LinkRefusedError(refused_folder_text(folder, why));
}

}  // namespace

std::string refused_folder_text(const fs::path& folder, std::string_view why) {
    return fmt::format(
        "Nothing moves from or into the working folder {} until the link is replaced by a "
        "real folder: {}",
        path_text(folder), why);
}

platform::OpenFolder open_working_folder(const ConfigFact& config, const fs::path& folder,
                                         bool create) {
    const fs::path root = folder_root(config).lexically_normal();
    const fs::path relative = folder.lexically_normal().lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") {
        throw platform::LinkRefusedError(
            fmt::format("The working folder {} lies outside the upload root {}; nothing moves "
                        "from or into it.",
                        path_text(folder), path_text(root)));
    }
    if (create) {
        fs::create_directories(root);
    }
    try {
        return platform::OpenFolder::open_below(root, relative, create);
    } catch (const platform::LinkRefusedError& e) {
        refuse(folder, e.what());
    }
}

}  // namespace tarvel::core
