#pragma once
// The edition switch, client identifiers, service names and the data folders that
// every process of the system agrees on.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::core {

// Validates an identifier, or the current client's (TARVEL_CLIENT_ID, "default" when
// unset). Throws ValueError "Invalid client identifier".
std::string client_id(std::optional<std::string_view> value = std::nullopt);
bool is_valid_client_id(std::string_view value);

std::string get_service_name(std::optional<std::string_view> client = std::nullopt);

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
std::filesystem::path get_server_data_dir(std::optional<std::string_view> client = std::nullopt);
std::filesystem::path get_status_file(std::optional<std::string_view> client = std::nullopt);
std::filesystem::path get_commands_dir(std::optional<std::string_view> client = std::nullopt);

std::string get_platform();

}  // namespace tarvel::core
