#include "support/this_system.hpp"

#include <fmt/format.h>

namespace tarvel::test {

bool under_wine() {
    return false;
}

void create_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::filesystem::create_symlink(target, link);
}

std::string access_text(const std::filesystem::path& path) {
    const auto perms = std::filesystem::status(path).permissions();
    return fmt::format("{:o}", static_cast<unsigned>(perms & std::filesystem::perms::mask));
}

}  // namespace tarvel::test
