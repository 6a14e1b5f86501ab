#pragma once
// Administration without a window: the Server Manager's client, folder and status
// operations as command-line options, through the same registry and service control
// the manager uses, so both keep the same rules.
#include <nlohmann/json.hpp>

#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/account_registry.hpp"

namespace tarvel::server {

// An engine heartbeat this old or older means "not responding".
inline constexpr double HEARTBEAT_STALE_SECONDS = 60;

// Runs the first administration option of the table (--list-clients, --add-client,
// --rename-client, --remove-client, --add-folder, --remove-folder, --list-folders,
// --status [--json]) found in the arguments. Returns its exit status, or none when no
// such option is present. Refusals print their text on the error stream and give 1, as
// does a wrong number of operands, after a usage line.
std::optional<int> run_admin_command(const std::vector<std::string>& args,
                                     std::ostream& out = std::cout, std::ostream& err = std::cerr);

// Seconds from the status record's heartbeat (a local ISO date-time) to now, negative
// for a heartbeat ahead of the clock; none when it is missing or unreadable.
std::optional<double> heartbeat_age(const nlohmann::ordered_json& record,
                                    std::chrono::system_clock::time_point now);

// What the dashboard shows for one client: its service state, the engine's status
// record and whether user.ini holds a token. Members: id, name, service_state, status
// (the dashboard's state text), healthy, signed_in, reachable, last_cycle,
// failed_files, last_error, next_upload.
nlohmann::ordered_json dashboard_status(const core::ClientRecord& client,
                                        std::string_view service_state,
                                        const nlohmann::ordered_json& record, bool has_token,
                                        std::chrono::system_clock::time_point now);

}  // namespace tarvel::server
