#pragma once
// The edition switch, client identifiers, service names and the data folders that
// every process of the system agrees on.
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime/client_context.hpp"

namespace tarvel::core {

std::string get_service_name(const ClientId& client);

bool is_server_edition();
void enable_server_edition();

// Where PROGRAMDATA is unset or empty, the machine-wide data folder lies below the
// system's folder for service data, named as the system names its packages' folders.
inline constexpr std::string_view SYSTEM_DATA_FOLDER = "/var/lib";
inline constexpr std::string_view DEFAULT_DATA_FOLDER_NAME = "brovik-tarvel";

// $PROGRAMDATA/Brovik Tarvel, or default_server_root("/var/lib") where PROGRAMDATA is
// unset or empty; created.
std::filesystem::path get_server_root();
// Below system_data: "Brovik Tarvel" where that folder exists, else "brovik-tarvel".
std::filesystem::path default_server_root(const std::filesystem::path& system_data);
std::filesystem::path get_server_data_dir(const ClientId& client);
std::filesystem::path get_status_file(const ClientId& client);
std::filesystem::path get_commands_dir(const ClientId& client);

std::string get_platform();

}  // namespace tarvel::core
