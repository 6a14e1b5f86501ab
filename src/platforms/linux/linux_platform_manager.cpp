#include "platforms/linux/linux_platform_manager.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "platforms/base/process.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

fs::path home_dir() {
    if (std::string home = env_or_empty("HOME"); !home.empty()) {
        return home;
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

fs::path local_data_dir() {
    const std::string xdg = env_or_empty("XDG_DATA_HOME");
    const fs::path dir = xdg.empty() ? home_dir() / ".local" / "share" : fs::path(xdg);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        log::debug("Could not create {}: {}", dir.string(), ec.message());
    }
    return dir;
}

// A read lease is refused while any descriptor of the file is open for writing.
// Where leases cannot be taken (no CAP_LEASE and not the owner, network file systems)
// this test cannot tell and the file counts as not written.
bool open_for_writing_elsewhere(int fd) {
    // A writer that opens the file in the instant the lease exists breaks it, and the
    // kernel then signals this process; SIGIO would end it, SIGURG is ignored.
    ::fcntl(fd, F_SETSIG, SIGURG);
    if (::fcntl(fd, F_SETLEASE, F_RDLCK) == 0) {
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
        return false;
    }
    return errno == EAGAIN || errno == EBUSY;
}

bool held_exclusively_elsewhere(int fd) {
    int result = 0;
    do {
        result = ::flock(fd, LOCK_SH | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

}  // namespace

LinuxPlatformManager::LinuxPlatformManager(UserConfigDirSource user_config_dir,
                                           fs::path default_upload_root)
    : user_config_dir_(std::move(user_config_dir)),
      default_upload_root_(std::move(default_upload_root)) {}

std::string LinuxPlatformManager::get_platform_name() const {
    return "Linux";
}

fs::path LinuxPlatformManager::get_config_dir() const {
    return local_data_dir();
}

fs::path LinuxPlatformManager::get_default_upload_root() const {
    std::error_code ec;
    fs::create_directories(default_upload_root_, ec);
    if (ec) {
        throw_os_error(ec.value(), "mkdir", default_upload_root_);
    }
    return default_upload_root_;
}

fs::path LinuxPlatformManager::resolve_upload_path(
    std::optional<std::string_view> configured) const {
    if (configured) {
        const auto first = configured->find_first_not_of(BLANKS);
        if (first != std::string_view::npos) {
            const auto last = configured->find_last_not_of(BLANKS);
            const fs::path path(configured->substr(first, last - first + 1));
            log::debug("Using configured base_path: {}", path.string());
            return path;
        }
    }
    const fs::path path = get_default_upload_root();
    log::debug("Using default base_path: {}", path.string());
    return path;
}

fs::path LinuxPlatformManager::get_app_data_dir() const {
    return local_data_dir();
}

fs::path LinuxPlatformManager::get_user_config_dir(bool /*frozen*/,
                                                   std::string_view /*product*/) const {
    return user_config_dir_();
}

// Opening read-only neither changes nor creates the file. A file that cannot be
// opened counts as locked, so the caller leaves it alone this time.
bool LinuxPlatformManager::is_file_locked(const fs::path& path) const {
    // O_NONBLOCK keeps a FIFO among the documents from stalling the caller.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        return true;
    }
    const bool locked = open_for_writing_elsewhere(fd) || held_exclusively_elsewhere(fd);
    ::close(fd);
    return locked;
}

bool LinuxPlatformManager::setup_autostart(bool /*enable*/) {
    return false;
}

bool LinuxPlatformManager::is_autostart_enabled() const {
    return false;
}

fs::path LinuxPlatformManager::get_executable_path() const {
    return executable_path();
}

bool LinuxPlatformManager::is_autostart_supported() const {
    return false;
}

}  // namespace tarvel::platform
