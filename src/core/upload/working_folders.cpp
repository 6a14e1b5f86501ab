#include "core/upload/working_folders.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/error.hpp"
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

// The folders from root down to start are held one below the other, never through a
// link, and removed from the bottom up, each from the folder above it
// and only while empty. A folder that is gone passes the pruning on to its parent; a
// link or a file where a folder was stops the walk down, and its parent, not empty,
// stays.
void prune_empty_folders(const ConfigFact& config, const fs::path& root, const fs::path& start) {
    const fs::path relative = start.lexically_normal().lexically_relative(root.lexically_normal());
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return;
    }
    try {
        std::vector<platform::OpenFolder> walked;
        walked.push_back(open_working_folder(config, root, true));
        std::vector<std::string> names;
        for (const auto& part : relative) {
            if (part.empty() || part == ".") {
                continue;
            }
            try {
                walked.push_back(walked.back().below(part, false));
            } catch (const OSError&) {
                break;
            }
            names.push_back(path_text(part));
        }
        while (!names.empty()) {
            walked.pop_back();
            walked.back().remove_empty_folder(names.back());
            names.pop_back();
        }
    } catch (const OSError&) {
        // The first folder that is not empty, or cannot be removed, ends the pruning.
    }
}

bool is_disk_full(std::string_view error) {
    return error.find("[Errno 28]") != std::string_view::npos ||
           error.find("[Errno 122]") != std::string_view::npos;
}

}  // namespace tarvel::core
