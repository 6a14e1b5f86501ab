#include "platforms/windows/windows_platform_manager.hpp"

#include <fmt/format.h>

#include <stdlib.h>

#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "platforms/base/process.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;
namespace {

// LOCALAPPDATA, created when missing; a folder that cannot be made is still the answer.
// Read in UTF-16: getenv would give the value in the ANSI code page.
fs::path local_data_dir() {
    const wchar_t* named = _wgetenv(L"LOCALAPPDATA");
    if (named == nullptr || *named == L'\0') {
        throw OSError("LOCALAPPDATA is not set: the account has no local application data folder");
    }
    const fs::path dir(named);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        log::debug("Could not create {}: {}", path_text(dir), ec.message());
    }
    return dir;
}

}  // namespace

WindowsPlatformManager::WindowsPlatformManager(UserConfigDirSource user_config_dir,
                                               fs::path default_upload_root)
    : user_config_dir_(std::move(user_config_dir)),
      default_upload_root_(std::move(default_upload_root)) {}

std::string WindowsPlatformManager::get_platform_name() const {
    return "Windows";
}

fs::path WindowsPlatformManager::get_config_dir() const {
    return local_data_dir();
}

fs::path WindowsPlatformManager::get_default_upload_root() const {
    std::error_code ec;
    fs::create_directories(default_upload_root_, ec);
    if (ec) {
        throw OSError(
            fmt::format("Cannot create {}: {}", path_text(default_upload_root_), ec.message()));
    }
    return default_upload_root_;
}

fs::path WindowsPlatformManager::resolve_upload_path(
    std::optional<std::string_view> configured) const {
    if (configured && !trimmed_view(*configured).empty()) {
        const fs::path path = utf8_path(trimmed_view(*configured));
        log::debug("Using configured base_path: {}", path_text(path));
        return path;
    }
    const fs::path path = get_default_upload_root();
    log::debug("Using default base_path: {}", path_text(path));
    return path;
}

fs::path WindowsPlatformManager::get_app_data_dir() const {
    return local_data_dir();
}

fs::path WindowsPlatformManager::get_user_config_dir(bool /*frozen*/,
                                                     std::string_view /*product*/) const {
    return user_config_dir_();
}

// A file that cannot be looked at counts as locked, as a name the folder cannot open.
bool WindowsPlatformManager::is_file_locked(const fs::path& path) const {
    try {
        return OpenFolder::open(path.parent_path()).is_file_locked(path_text(path.filename()));
    } catch (const OSError&) {
        return true;
    }
}

bool WindowsPlatformManager::is_file_locked(const OpenFolder& folder,
                                            const std::string& name) const {
    return folder.is_file_locked(name);
}

bool WindowsPlatformManager::setup_autostart(bool /*enable*/) {
    return false;
}

bool WindowsPlatformManager::is_autostart_enabled() const {
    return false;
}

fs::path WindowsPlatformManager::get_executable_path() const {
    return executable_path();
}

bool WindowsPlatformManager::is_autostart_supported() const {
    return false;
}

}  // namespace tarvel::platform
