#pragma once
// What the engine and the settings object ask of the operating system about paths
// and files. The factory makes the manager of the running platform.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platforms/base/open_folder.hpp"

namespace tarvel::platform {

// Gives the data folder of the client the manager serves. The folder rules belong to
// the portable code, so the caller of the factory hands them in (for example the
// folder of the engine's client).
using UserConfigDirSource = std::function<std::filesystem::path()>;

class PlatformManager {
  public:
    virtual ~PlatformManager() = default;
    virtual std::string get_platform_name() const = 0;
    virtual std::filesystem::path get_config_dir() const = 0;
    // The default upload root, created with its parents when missing.
    virtual std::filesystem::path get_default_upload_root() const = 0;
    // The configured path without surrounding blanks, or the default root when blank.
    virtual std::filesystem::path resolve_upload_path(
        std::optional<std::string_view> configured) const = 0;
    virtual std::filesystem::path get_app_data_dir() const = 0;
    // The data folder of the client the manager serves.
    virtual std::filesystem::path get_user_config_dir(bool frozen,
                                                      std::string_view product) const = 0;
    // True while another process writes the file or holds an exclusive lock on it.
    // Never writes and never creates the file.
    virtual bool is_file_locked(const std::filesystem::path& path) const = 0;
    // The same test for the name in a folder held open: no path walk, and a symbolic
    // link there is not followed and counts as locked.
    virtual bool is_file_locked(const OpenFolder& folder, const std::string& name) const = 0;
    virtual bool setup_autostart(bool enable) = 0;
    virtual bool is_autostart_enabled() const = 0;
    virtual std::filesystem::path get_executable_path() const = 0;
    virtual bool is_autostart_supported() const = 0;
};

class PlatformFactory {
  public:
    // "windows", "macos", "linux" or "unknown"; detected once and logged once.
    static std::string get_platform_name();
    // Throws ValueError "Platform '<name>' is not supported" where no manager exists.
    static std::unique_ptr<PlatformManager> create_platform_manager(
        UserConfigDirSource user_config_dir);
};

}  // namespace tarvel::platform
