/*
 * Stores staged paths as one run of text plus the offset where each name ends, and rebuilds a full
 * path on request by joining a slice to the staging folder.
 */
#include "core/upload/staged_files.hpp"

#include <stdexcept>
#include <string_view>
#include <utility>

#include "common/path_text.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

StagedFiles::StagedFiles(fs::path staging_folder)
    : staging_folder_(std::move(staging_folder)), staging_text_(path_text(staging_folder_)) {}

void StagedFiles::add(std::string_view path) {
    const std::string_view folder = staging_text_;
    // The separator test keeps out siblings: for the folder "/s/in", "/s/input/a" has the prefix
    // but a "p" where the separator belongs.
    if (path.size() <= folder.size() + 1 || !path.starts_with(folder) ||
        path[folder.size()] != static_cast<char>(fs::path::preferred_separator)) {
        throw std::invalid_argument("not below the staging folder: " + std::string(path));
    }
    names_.append(path.substr(folder.size() + 1));
    ends_.push_back(names_.size());
}

fs::path StagedFiles::operator[](std::size_t index) const {
    // "a.pdf" and "b/c.pdf" give the ends 5 and 12, so index 1 takes 7 characters from offset 5.
    const std::size_t begin = index == 0 ? 0 : ends_[index - 1];
    return staging_folder_ /
           utf8_path(std::string_view(names_).substr(begin, ends_[index] - begin));
}

std::vector<fs::path> StagedFiles::paths() const {
    std::vector<fs::path> paths;
    paths.reserve(size());
    for (std::size_t i = 0; i < size(); ++i) {
        paths.push_back((*this)[i]);
    }
    return paths;
}

}  // namespace tarvel::core
