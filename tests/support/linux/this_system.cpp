#include "support/this_system.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvel::test {

bool under_wine() {
    return false;
}

void create_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    std::filesystem::create_symlink(target, link);
}

std::string links_missing_reason() {
    return {};
}

bool modes_close_folders() {
    return true;
}

bool make_fifo(const std::filesystem::path& path) {
    return ::mkfifo(path.c_str(), 0600) == 0;
}

std::optional<std::filesystem::path> folder_on_other_file_system(
    const std::filesystem::path& beside) {
    const std::filesystem::path shm =
        std::filesystem::path("/dev/shm") / fmt::format("tarvel-other-fs-{}", ::getpid());
    struct stat here {};
    struct stat there {};
    std::error_code ec;
    if (!std::filesystem::create_directory(shm, ec)) {
        return std::nullopt;
    }
    if (::stat(shm.c_str(), &there) != 0 || ::stat(beside.c_str(), &here) != 0 ||
        here.st_dev == there.st_dev) {
        std::filesystem::remove_all(shm, ec);
        return std::nullopt;
    }
    return shm;
}

std::string access_text(const std::filesystem::path& path) {
    const auto perms = std::filesystem::status(path).permissions();
    return fmt::format("{:o}", static_cast<unsigned>(perms & std::filesystem::perms::mask));
}

std::string owner_only_access_text() {
    return "700";
}

}  // namespace tarvel::test
