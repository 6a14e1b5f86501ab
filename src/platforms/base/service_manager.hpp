#pragma once
// The machine's service manager in the Service Control Manager's model: a database of
// services (command line, display name, description, start type, account, failure
// actions) and their current states. Failures are ServiceError with Windows codes.
// Changing the database needs the right to change it (WinError::AccessDenied otherwise);
// anyone may query it.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platforms/base/service_error.hpp"

namespace tarvel::platform {

enum class ServiceStartType {
    AutoStart = 2,
    DemandStart = 3,
    Disabled = 4,
};

// The pause states exist in the model but are never entered.
enum class ServiceState {
    Stopped = 1,
    StartPending = 2,
    StopPending = 3,
    Running = 4,
    ContinuePending = 5,
    PausePending = 6,
    Paused = 7,
};

// A delayed automatic service starts this long after the automatic ones at boot.
inline constexpr std::chrono::seconds DELAYED_AUTO_START_DELAY{120};

struct ServiceFailureActions {
    // Failures further apart than this start counting from one again.
    std::chrono::seconds reset_period{0};
    // Restart delay after the 1st, 2nd, ... failure; the last one serves every later
    // failure. Empty: a failed service stays stopped.
    std::vector<std::chrono::milliseconds> restart_delays;
    // Also a service that stops by itself and reports a non-zero exit code has failed.
    bool on_non_crash_failures = false;

    bool operator==(const ServiceFailureActions&) const = default;
};

struct ServiceConfig {
    // The program and its arguments; double quotes group a part that holds blanks.
    std::string command_line;
    std::string display_name;
    std::string description;
    ServiceStartType start_type = ServiceStartType::DemandStart;
    bool delayed_auto_start = false;
    // Empty for LocalSystem.
    std::string account;
    // The account's password, handed to the service manager with a change of the account
    // and never kept by this program: a query gives none. Empty: the service manager keeps
    // what it has. Only Windows' SCM needs it (it logs the service on with it); the other
    // service managers start a service as its account without one.
    std::string password;
    ServiceFailureActions failure_actions;
    // What the service process finds in its environment besides the service manager's
    // fixed variables; nothing else of the caller's environment reaches it.
    std::map<std::string, std::string> environment;
    // The folder of the service's daily logs, where the service manager adds its lines
    // about crashes, restarts and kills. Empty: the system log only.
    std::string log_folder;

    bool operator==(const ServiceConfig&) const = default;
};

struct ServiceStatus {
    ServiceState state = ServiceState::Stopped;
    // The service's process while one runs.
    std::optional<int> process_id;
    // Stopped after a failure, its restart waiting for the delay: it comes back by
    // itself unless a stop request cancels the restart.
    bool restart_pending = false;
};

// WinError::AccessDenied unless this process may change the service database. Every
// change tests it first; callers test it before work that only a change needs.
void check_change_access();

// WinError::ServiceExists when the name is taken, WinError::ServiceMarkedForDelete while a
// deleted service still runs, WinError::InvalidName for a name that is no plain file name.
void create_service(std::string_view name, const ServiceConfig& config);
// Replaces the whole configuration; a running service keeps running.
void change_service_config(std::string_view name, const ServiceConfig& config);
ServiceConfig query_service_config(std::string_view name);
ServiceStatus query_service_status(std::string_view name);
// The names of all services, sorted.
std::vector<std::string> list_services();

// Has the service's supervisor started (`<program> --service-supervisor <name>`) and
// returns once the service process runs or has failed to start. A service waiting for
// its restart after a failure restarts at once instead.
// WinError::ServiceDisabled, WinError::ServiceAlreadyRunning, WinError::ServiceLogonFailed.
void start_service(std::string_view name, const std::filesystem::path& program);
// Sends the stop request and returns without waiting. WinError::ServiceNotActive unless
// running or starting; a restart that waits for its delay is cancelled all the same.
void stop_service(std::string_view name);
// Removes the service; one that still runs is removed when it has stopped.
void delete_service(std::string_view name);

}  // namespace tarvel::platform
