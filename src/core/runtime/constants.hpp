/*
 * Compile-time values only: product and service names, versions, limits, the environment variables
 * that carry edition and client, and the table of re-prompt intervals.
 */
#pragma once
// Product constants shared by every role.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvel::core {

// Also the folder name of the server data root, so a change makes existing data there unreachable
// under the new name.
inline constexpr std::string_view APP_NAME = "Brovik Tarvel";
inline constexpr std::string_view APP_ID = "Brovik.Tarvel";
inline constexpr std::string_view VERSION = "1.2.2";
inline constexpr std::string_view MINIMUM_APP_VERSION = "1.0.0";
inline constexpr std::string_view SERVER_APP_NAME = "Tarvel Server";
// Used as it stands for the default client; get_service_name appends "-" and the identifier for
// others, as in "BrovikTarvel-acme".
inline constexpr std::string_view SERVICE_NAME = "BrovikTarvel";
inline constexpr std::string_view SERVICE_DISPLAY_NAME = "Brovik Tarvel Server";
inline constexpr std::string_view SERVICE_DESCRIPTION =
    "Uploads documents from the Brovik upload folders, even when no user is signed in.";
// 25 * 1024 * 1024 bytes, that is 25 MiB.
inline constexpr std::int64_t MAX_BATCH_SIZE_BYTES = 26214400;
inline constexpr int MAX_FILE_AGE_DAYS = 10;
// The maker's download host, where SETTINGS download_url does not name another.
inline constexpr std::string_view DEFAULT_DOWNLOAD_URL = "https://downloads.brovik.example";

inline constexpr std::string_view SERVER_MODE_ENV = "TARVEL_SERVER_MODE";
inline constexpr std::string_view CLIENT_ID_ENV = "TARVEL_CLIENT_ID";

struct RepromptOption {
    std::string_view key;
    std::string_view translation_key;
    std::string_view label;
    // Empty for "never", so test it before use.
    std::optional<int> seconds;
};

inline constexpr std::array<RepromptOption, 4> AUTH_REPROMPT_OPTIONS{{
    {"5m", "reprompt_5m", "Every 5 Minutes", 300},
    {"1h", "reprompt_1h", "Every 1 Hour", 3600},
    {"5h", "reprompt_5h", "Every 5 Hours", 18000},
    {"never", "reprompt_never", "Never", std::nullopt},
}};
// Must equal the key of a table entry; this one selects 3600 seconds.
inline constexpr std::string_view AUTH_REPROMPT_DEFAULT = "1h";

}  // namespace tarvel::core
