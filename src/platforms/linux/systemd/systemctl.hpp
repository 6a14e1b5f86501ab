#pragma once
// systemd's own command-line client, the one way this product talks to systemd: it
// reaches the service manager as root and through the system bus for everyone else.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platforms/base/service_manager.hpp"

namespace tarvel::platform::systemd {

struct SystemctlResult {
    int exit_code = 0;
    std::string output;
    std::string error;
};

// Runs `systemctl --no-ask-password <args>` to its end and returns what it printed.
// Throws OSError when systemctl cannot be started.
SystemctlResult run_systemctl(const std::vector<std::string>& args);

// Runs systemctl and returns its output; a non-zero exit is a ServiceError
// WinError::AccessDenied when systemd refused the caller, else an OSError with systemctl's
// message.
std::string systemctl(const std::vector<std::string>& args);

// The named properties of a unit, from `systemctl show`.
std::map<std::string, std::string> unit_properties(const std::string& unit,
                                                   const std::vector<std::string>& names);

// The service manager's state code for a unit's ActiveState and SubState: a unit that
// waits for its restart after a failure is stopped; a state systemd adds later is 0,
// which reads as "unknown".
ServiceState service_state(std::string_view active_state, std::string_view sub_state);

}  // namespace tarvel::platform::systemd
