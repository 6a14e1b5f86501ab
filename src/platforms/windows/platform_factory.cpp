#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "platforms/base/machine.hpp"
#include "platforms/base/platform_manager.hpp"
#include "platforms/windows/windows_platform_manager.hpp"

namespace tarvel::platform {

std::string PlatformFactory::get_platform_name() {
    static const std::string name = [] {
        std::string detected = os_name();
        log::info("Detected platform: {}", detected);
        return detected;
    }();
    return name;
}

std::unique_ptr<PlatformManager> PlatformFactory::create_platform_manager(
    UserConfigDirSource user_config_dir) {
    const std::string name = get_platform_name();
    if (name == "windows") {
        return std::make_unique<WindowsPlatformManager>(std::move(user_config_dir));
    }
    // This build carries only the Windows manager; the others belong to their own builds.
    throw ValueError(fmt::format("Platform '{}' is not supported", name));
}

}  // namespace tarvel::platform
