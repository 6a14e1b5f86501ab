#pragma once
// What every backend call and resource lookup needs: the runtime resource folder,
// the device identifier, the common request headers and the logged request.
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tarvel::core {

class ConfigFact;

class Utils {
public:
    // The process's main settings object; set by the engine and the Server Manager.
    static ConfigFact* config;

    // $TARVEL_RESOURCE_DIR; <prefix>/share/brovik-tarvel when installed; the source
    // tree in a build tree.
    static std::filesystem::path get_runtime_base_dir();
    static std::filesystem::path resolve_runtime_path(std::initializer_list<std::string_view> parts);
    static std::filesystem::path get_icon_image_path(std::string_view name);
};

}  // namespace tarvel::core
