#pragma once
// The names of the folders and files the product keeps below a client's base folder
// and in its data folder. Several components find the same folder, so each name is
// written here once.
#include <string_view>

namespace tarvel::core {

// Below the base folder.
inline constexpr std::string_view SYSTEM_DIR_NAME = "System";
inline constexpr std::string_view UPLOAD_FOLDERS_DIR_NAME = "Upload Folders";
inline constexpr std::string_view UNSUPPORTED_DIR_NAME = "Unsupported Files";
// The backup folder, unless the settings name another.
inline constexpr std::string_view BACKUP_DIR_NAME = "backup";
// Below System: staging, unless the settings name another folder, and quarantine.
inline constexpr std::string_view TEMP_DIR_NAME = "temp";
inline constexpr std::string_view FAILED_DIR_NAME = "Failed";
// The category, folder and document type of files that belong to no other category.
inline constexpr std::string_view DEFAULT_CATEGORY = "ToBrovik";

// In a client's data folder.
inline constexpr std::string_view USER_CONFIG_FILE_NAME = "user.ini";
inline constexpr std::string_view LOG_DIR_NAME = "logs";
inline constexpr std::string_view STATUS_FILE_NAME = "status.json";
inline constexpr std::string_view STATUS_TEMP_NAME = "status.tmp";
inline constexpr std::string_view COMMANDS_DIR_NAME = "commands";

}  // namespace tarvel::core
