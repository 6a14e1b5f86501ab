/*
 * Answers the Linux side of the link helpers: never under Wine, links made as plain symlinks.
 */
#include "support/system_links.hpp"

namespace tarvel::test {

bool under_wine() {
    return false;
}

void create_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::filesystem::create_symlink(target, link);
}

}  // namespace tarvel::test
