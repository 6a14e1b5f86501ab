#pragma once
// The unit files that stand for one service under systemd: the service unit, which also
// keeps the product's whole configuration in its [X-BrovikTarvel] section (systemd
// ignores sections named "X-..."), and the timer that gives the delayed automatic start.
#include <filesystem>
#include <string>
#include <string_view>

#include "platforms/base/service_manager.hpp"

namespace tarvel::platform::systemd {

// Where administrators keep their units; it outranks the units of packages.
inline constexpr std::string_view UNIT_DIR = "/etc/systemd/system";
// The service is killed when it has not stopped this long after the stop request: the
// service host's stop wait hint of 30 seconds plus the supervisor's STOP_KILL_GRACE.
inline constexpr std::chrono::seconds STOP_TIMEOUT{60};

std::string service_unit_name(std::string_view name);
std::string timer_unit_name(std::string_view name);

// The service unit for the configuration. A disabled service refuses manual starts.
// Throws ServiceError WinError::InvalidParameter for a command line or variable that no
// unit can hold, WinError::ServiceLogonFailed for an account that does not exist.
std::string service_unit_text(const ServiceConfig& config);
// The timer that starts the service DELAYED_AUTO_START_DELAY after boot.
std::string timer_unit_text(std::string_view name, const ServiceConfig& config);
// The configuration kept in a service unit that service_unit_text wrote. Throws
// JSONDecodeError naming the file when the unit holds no such record.
ServiceConfig config_from_unit_text(std::string_view text, const std::filesystem::path& file);

}  // namespace tarvel::platform::systemd
