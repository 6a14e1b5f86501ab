#pragma once
// The platform manager of Windows: the local application data folder (LOCALAPPDATA),
// C:\Brovik as the default upload root, and the share-mode lock test.
#include <filesystem>

#include "platforms/base/platform_manager.hpp"

namespace tarvel::platform {

inline constexpr const wchar_t* DEFAULT_UPLOAD_ROOT = L"C:\\Brovik";

class WindowsPlatformManager : public PlatformManager {
  public:
    explicit WindowsPlatformManager(
        UserConfigDirSource user_config_dir,
        std::filesystem::path default_upload_root = DEFAULT_UPLOAD_ROOT);

    std::string get_platform_name() const override;
    std::filesystem::path get_config_dir() const override;
    std::filesystem::path get_default_upload_root() const override;
    std::filesystem::path resolve_upload_path(
        std::optional<std::string_view> configured) const override;
    std::filesystem::path get_app_data_dir() const override;
    std::filesystem::path get_user_config_dir(bool frozen, std::string_view product) const override;
    bool is_file_locked(const std::filesystem::path& path) const override;
    bool is_file_locked(const OpenFolder& folder, const std::string& name) const override;
    bool setup_autostart(bool enable) override;
    bool is_autostart_enabled() const override;
    std::filesystem::path get_executable_path() const override;
    bool is_autostart_supported() const override;

  private:
    UserConfigDirSource user_config_dir_;
    std::filesystem::path default_upload_root_;
};

}  // namespace tarvel::platform
