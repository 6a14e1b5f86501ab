/*
 * Answers questions about the running process and changes settings that hold for all of it, such
 * as its standard streams, heap and file mode mask. The functions keep no state of their own and
 * read what they need from the system at each call.
 */
#include "platforms/base/process.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

int process_id() {
    return static_cast<int>(::getpid());
}

bool running_as_administrator() {
    return ::geteuid() == 0;
}

// Gives "LocalSystem" for root, ".\name" for a local account and the bare user ID when the account
// cannot be looked up.
std::string process_account() {
    const uid_t uid = ::geteuid();
    if (uid == 0) {
        return "LocalSystem";
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::to_string(uid);
    }
    const std::string name = found->pw_name;
    // Winbind and sssd hand out domain accounts already qualified.
    if (name.find('\\') != std::string::npos || name.find('@') != std::string::npos) {
        return name;
    }
    return ".\\" + name;
}

fs::path executable_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw_os_error(ec.value(), "readlink", "/proc/self/exe");
    }
    return path;
}

// Without this, a file opened later could get descriptor 0, 1 or 2 and receive output meant for a
// standard stream.
void ensure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the closed one, since those below are open.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

// systemd names the stream it connected in JOURNAL_STREAM as "<device>:<inode>"; a
// process whose output was redirected since then writes elsewhere.
bool standard_output_is_journal() {
    const char* named = std::getenv("JOURNAL_STREAM");
    struct stat output {};
    if (named == nullptr || ::fstat(STDOUT_FILENO, &output) != 0) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // Both numbers must match, as an inode number is unique only within its device.
    return std::sscanf(named, "%llu:%llu", &device, &inode) == 2 &&
           device == static_cast<unsigned long long>(output.st_dev) &&
           inode == static_cast<unsigned long long>(output.st_ino);
}

// Returns only by throwing, since a successful execv() replaces this program. The first argument
// becomes argv[0]; the program path is not added.
void replace_process(const fs::path& program, const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const auto& argument : arguments) {
        // The pointers borrow from the caller's strings, which execv() does not modify.
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    throw_os_error(errno, "execv", program);
}

// The kernel ends each argument with a zero byte, so empty ones survive: "a\0\0b\0" gives "a", ""
// and "b".
std::vector<std::string> process_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string raw{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < raw.size()) {
        const auto end = raw.find('\0', start);
        arguments.push_back(raw.substr(start, end - start));
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return arguments;
}

void release_free_memory() {
    ::malloc_trim(0);
}

// Limits malloc to one arena for all threads. Arenas that exist already stay, so it belongs before
// the start of other threads.
void share_one_heap() {
    ::mallopt(M_ARENA_MAX, 1);
}

void close_new_files_to_writers() {
    // The mask can only be read by setting it, so it is 0 until the next call puts it back with
    // the write bits added: 0002 becomes 0022.
    const mode_t mask = ::umask(0);
    ::umask(mask | S_IWGRP | S_IWOTH);
}

}  // namespace tarvel::platform
