#pragma once
// The command line of the executable: which role this process plays.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/service_control.hpp"

namespace tarvel::server {

// Examines the arguments (without the program name) in the fixed order of the roles
// and returns the process exit status.
int dispatch(std::vector<std::string> args);

// One installer command of the current client, named by its action word ("install",
// "remove", "stop-all", "remove-all", "install-all", "start", "stop"). Logs into the
// client's logs folder; an error is logged and printed as "Service <action word>
// failed: <error text>" and gives 1, else 0. The stop-all sequence gives each service
// stop_timeout to reach "stopped".
int _service_command(std::string_view action,
                     std::chrono::seconds stop_timeout = core::STOP_TIMEOUT);

}  // namespace tarvel::server
