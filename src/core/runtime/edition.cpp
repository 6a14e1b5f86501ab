#include "core/runtime/edition.hpp"

#include <cstdlib>
#include <optional>
#include <vector>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/data_layout.hpp"
#include "platforms/base/environment.hpp"
#include "platforms/base/folder_access.hpp"
#include "platforms/base/machine.hpp"
#include "platforms/base/platform_manager.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

std::optional<std::string> env(std::string_view name) {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    return std::string(value);
}

bool truthy(std::string_view text) {
    const std::string value = lower_ascii(text);
    return value == "1" || value == "true" || value == "yes" || value == "on";
}

// The environment is read once, at the first call; the returned reference lets
// enable_server_edition change the flag afterwards.
bool& server_edition_flag() {
    static bool flag = truthy(env(SERVER_MODE_ENV).value_or(""));
    return flag;
}

// The folder and each missing one above it, made with their access whatever the umask:
// the data folder closed to others, the folders above it 0755.
void create_data_folder(const fs::path& dir) {
    constexpr fs::perms PARENT_MODE = fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec;
    std::vector<fs::path> missing;
    for (fs::path folder = dir; !folder.empty() && !fs::is_directory(folder);
         folder = folder.parent_path()) {
        missing.push_back(folder);
        if (folder == folder.parent_path()) {
            break;
        }
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        if (!fs::create_directory(*it)) {
            continue;
        }
        if (*it == dir) {
            platform::close_to_others(*it);
        } else {
            fs::permissions(*it, PARENT_MODE, fs::perm_options::replace);
        }
    }
}

fs::path created(const fs::path& dir) {
    create_data_folder(dir);
    return dir;
}

}  // namespace

std::string get_service_name(const ClientId& client) {
    if (client.is_default()) {
        return std::string(SERVICE_NAME);
    }
    return std::string(SERVICE_NAME) + "-" + client.str();
}

bool is_server_edition() {
    return server_edition_flag();
}

void enable_server_edition() {
    server_edition_flag() = true;
    // The flag may already be initialised, so both are set: the flag for this process, the
    // variable for children that inherit the environment.
    platform::set_env(SERVER_MODE_ENV, "1");
}

fs::path default_server_root(const fs::path& system_data) {
    // A stored folder is never abandoned: machines set up before the package named the
    // folder after the product keep it.
    const fs::path legacy = system_data / APP_NAME;
    std::error_code ec;
    return fs::is_directory(legacy, ec) ? legacy : system_data / DEFAULT_DATA_FOLDER_NAME;
}

fs::path get_server_root() {
    const std::string base = env("PROGRAMDATA").value_or("");
    const fs::path root =
        base.empty() ? default_server_root(SYSTEM_DATA_FOLDER) : utf8_path(base) / APP_NAME;
    create_data_folder(root);
    return root;
}

fs::path get_server_data_dir(const ClientId& client) {
    if (client.is_default()) {
        return get_server_root();
    }
    return created(get_server_root() / "clients" / client.str());
}

fs::path get_status_file(const ClientId& client) {
    return get_server_data_dir(client) / STATUS_FILE_NAME;
}

fs::path get_commands_dir(const ClientId& client) {
    return created(get_server_data_dir(client) / COMMANDS_DIR_NAME);
}

std::string get_platform() {
    try {
        return platform::PlatformFactory::get_platform_name();
    } catch (const std::exception&) {
        return platform::os_name();
    }
}

}  // namespace tarvel::core
