/*
 * Gives the tests the Linux answers to questions that differ between systems: links, permission
 * modes, FIFOs, a second file system and starting a program. The functions share no state; a
 * folder returned by folder_on_other_file_system is left for the caller to remove.
 */
#include "support/this_system.hpp"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
    // False also when the folder already exists, so a leftover of the same name is neither used
    // nor removed.
    if (!std::filesystem::create_directory(shm, ec)) {
        return std::nullopt;
    }
    // Equal st_dev values mean one file system, for instance when the given path lies in /dev/shm
    // itself.
    if (::stat(shm.c_str(), &there) != 0 || ::stat(beside.c_str(), &here) != 0 ||
        here.st_dev == there.st_dev) {
        std::filesystem::remove_all(shm, ec);
        return std::nullopt;
    }
    return shm;
}

std::string access_text(const std::filesystem::path& path) {
    const auto perms = std::filesystem::status(path).permissions();
    // Octal without a leading zero: mode 0700 gives "700", the form owner_only_access_text
    // returns.
    return fmt::format("{:o}", static_cast<unsigned>(perms & std::filesystem::perms::mask));
}

int run_program(const std::filesystem::path& program) {
    std::string name = program.string();
    char* const argv[] = {name.data(), nullptr};
    pid_t child = 0;
    if (const int error = ::posix_spawn(&child, name.c_str(), nullptr, nullptr, argv, environ);
        error != 0) {
        throw std::system_error(error, std::generic_category(), "posix_spawn");
    }
    int status = 0;
    // A signal can interrupt the wait, which then starts again.
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            throw std::system_error(errno, std::generic_category(), "waitpid");
        }
    }
    // An exit code of 3 stays 3; death by signal 9 gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string owner_only_access_text() {
    return "700";
}

}  // namespace tarvel::test
