/*
 * Answers the application's questions about paths, file locks and autostart on Linux. Config and
 * app data share one per-user data folder, while the user config folder and the default upload
 * root come from the constructor's arguments. Folders are created when they are asked for, not at
 * construction. Lock checks are passed on to the lock probe or to the open folder.
 */
#include "platforms/linux/linux_platform_manager.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "platforms/base/process.hpp"
#include "platforms/linux/lock_probe.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view BLANKS = " \t\n\r\f\v";

// An unset variable and an empty one look the same to callers, and both lead to their fallback.
std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

// HOME wins over the account database, and "/" is the last resort.
fs::path home_dir() {
    if (std::string home = env_or_empty("HOME"); !home.empty()) {
        return home;
    }
    passwd entry{};
    passwd* found = nullptr;
    // The strings of entry, pw_dir among them, lie in this buffer; the returned path copies the
    // text before the buffer is freed.
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr) {
        return found->pw_dir;
    }
    return "/";
}

// With HOME=/home/u and no XDG_DATA_HOME this gives /home/u/.local/share. A failed creation is
// only logged and the path is returned all the same, so callers must not take the folder's
// existence for granted.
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
        // Unlike the data folder, an upload root that cannot be created is an error for the
        // caller.
        throw_os_error(ec.value(), "mkdir", default_upload_root_);
    }
    return default_upload_root_;
}

fs::path LinuxPlatformManager::resolve_upload_path(
    std::optional<std::string_view> configured) const {
    if (configured) {
        const auto first = configured->find_first_not_of(BLANKS);
        // A value of blanks alone counts as not configured. Otherwise the ends are trimmed: for "
        // /srv/up " first is 2 and last is 8, so 7 characters are kept. A configured path is
        // returned without being created.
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
    // The source is called anew on each request; nothing is cached here.
    return user_config_dir_();
}

bool LinuxPlatformManager::is_file_locked(const fs::path& path) const {
    return is_locked_at(AT_FDCWD, path.c_str(), true);
}

bool LinuxPlatformManager::is_file_locked(const OpenFolder& folder, const std::string& name) const {
    return folder.is_file_locked(name);
}

// Autostart is not offered here: the request changes nothing and reports false, in line with
// is_autostart_supported().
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
