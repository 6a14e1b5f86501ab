#pragma once
// The settings object over one client's user.ini: templates merged with the file,
// defaults filled in, and a merge-save that writes back only this process's changes
// under the file lock, so a stale process never undoes another one's newer change.
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/ini.hpp"
#include "core/runtime/localization.hpp"
#include "platforms/base/platform_manager.hpp"

namespace tarvel::core {

using TranslateFn = std::function<std::string(std::string_view key, std::string_view fallback)>;

// config.ini of the settings template folder: beside the program when it has one there,
// else the bundled one.
std::filesystem::path settings_template_file();

class ConfigFact {
  public:
    // Finds the template folder, the settings folder (the caller's, else the data folder
    // of the client TARVEL_CLIENT_ID names: a dialog process started for a client) and
    // the client identifier, then loads and sets up translation. Throws the parse error
    // of an unreadable user.ini.
    explicit ConfigFact(TranslateFn translate = {},
                        std::shared_ptr<platform::PlatformManager> platform_manager = nullptr,
                        std::optional<std::filesystem::path> settings_dir = std::nullopt);

    // The merged settings.
    IniDocument config;
    std::filesystem::path config_file;       // config.ini in the template folder
    std::filesystem::path user_config_file;  // user.ini
    std::string server_client_id;
    bool is_dev_mode = false;
    std::shared_ptr<platform::PlatformManager> platform_manager;
    std::unique_ptr<LocalizationManager> localizer;

    // Reads: surrounding blanks removed; the fallback when the key is absent. The typed
    // reads throw ValueError for a value that is not a truth value or an integer.
    std::string get(std::string_view section, std::string_view key,
                    std::string_view fallback = {}) const;
    bool get_bool(std::string_view section, std::string_view key, bool fallback) const;
    int get_int(std::string_view section, std::string_view key, int fallback) const;
    void set(std::string_view section, std::string_view key, std::string_view value);

    void load_config();
    void validate_config();
    void save_config();
    void set_language(std::string_view code);
    std::vector<std::string> get_available_languages() const;
    std::chrono::system_clock::time_point get_last_check() const;
    bool can_update() const;
    void set_last_check();
    bool requests_verify() const;
    std::filesystem::path get_base_path() const;
    void setup_localization();
    std::string translate(std::string_view key, std::string_view fallback = {}) const;

  private:
    struct Change {
        std::string section;
        std::string key;
        std::string value;
    };

    void create_user_config(const IniDocument& templates) const;
    void complete_and_save(bool protect_token);
    bool fill_defaults();
    void take_in(IniDocument disk);
    std::vector<Change> changed_values() const;
    std::map<std::string, std::map<std::string, std::string>> writable_values() const;

    TranslateFn translate_;
    // The writable values as they were after the last load or save.
    std::map<std::string, std::map<std::string, std::string>> snapshot_;
};

}  // namespace tarvel::core
