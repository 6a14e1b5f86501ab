#pragma once
// Registers, updates, starts, stops, queries and deletes the product's services (one
// per client, and the monitor service) through the machine's service manager.
#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "core/runtime/client_context.hpp"
#include "platforms/base/process.hpp"
#include "platforms/base/service_manager.hpp"

namespace tarvel::core {

// A service that did not reach the state an install or a removal needs.
TARVEL_DEFINE_ERROR(TimeoutError, Error);

inline constexpr std::string_view MONITOR_CLIENT = "monitor";
inline constexpr std::string_view MONITOR_DISPLAY_NAME = "Brovik Tarvel Server Monitoring";
inline constexpr std::string_view MONITOR_DESCRIPTION =
    "Central monitoring, error notifications and daily client reports for Brovik Tarvel "
    "Server.";
inline constexpr std::size_t DISPLAY_NAME_MAX_CHARACTERS = 180;

inline constexpr std::chrono::seconds FAILURE_RESET_PERIOD{86400};
inline constexpr std::array<std::chrono::milliseconds, 3> FAILURE_RESTART_DELAYS{
    std::chrono::milliseconds(60000), std::chrono::milliseconds(60000),
    std::chrono::milliseconds(300000)};

// The product's own variables that a service keeps from the environment of its
// install, so that one installed for another data folder keeps it; nothing else of
// the installer's environment reaches a service.
inline constexpr std::array<std::string_view, 5> SERVICE_ENVIRONMENT_VARIABLES{
    "PROGRAMDATA", "TARVEL_MACHINE_KEY", "TARVEL_RESOURCE_DIR", "SSL_CERT_FILE", "SSL_CERT_DIR"};

inline constexpr std::chrono::seconds START_TIMEOUT{30};
inline constexpr std::chrono::seconds STOP_TIMEOUT{45};
// A wait for a service state asks first after STATE_POLL_FIRST and then at doubling
// intervals up to STATE_POLL_LONGEST, so a command returns soon after the state is
// reached without asking the service manager in a tight loop.
inline constexpr std::chrono::milliseconds STATE_POLL_FIRST{5};
inline constexpr std::chrono::milliseconds STATE_POLL_LONGEST{40};
inline constexpr std::chrono::seconds DELAYED_AUTO_START_DELAY = platform::DELAYED_AUTO_START_DELAY;

inline constexpr std::string_view SERVER_PROGRAM = "brovik-tarvel-server";
inline constexpr std::string_view MANAGER_PROGRAM = "brovik-tarvel-manager";

// The executable that services run: the running one, unless that is the Server Manager,
// whose services run brovik-tarvel-server from beside it or from the installation's
// bin folder. Throws OSError when neither holds it.
std::filesystem::path server_program();

// The pause before the next state query of a wait, after one of `previous`.
std::chrono::milliseconds next_state_poll(std::chrono::milliseconds previous);

// What a product's service is doing.
enum class ServiceState { Running, Stopped, Starting, Stopping, NotInstalled, Unknown };

// "running", "stopped", "starting", "stopping", "not_installed", "unknown": the texts of
// the command line, the status files, the monitoring and the Server Manager.
std::string_view state_name(ServiceState state);
// The state a service manager state code stands for.
ServiceState service_state_of(platform::ServiceState state);

// Every operation names its client: a client identifier, "default", or "monitor" for
// the monitor service. Failures of the service manager propagate as
// platform::ServiceError with their Windows code.
class ServiceControl {
  public:
    // Applies the client's service-account policy just before its service starts.
    using AccountPolicy = std::function<void(const ClientId& client)>;
    using Sleep = std::function<void(std::chrono::seconds)>;

    // The program is the executable that services and their supervisors run; the
    // account policy may be empty.
    explicit ServiceControl(std::filesystem::path program = server_program(),
                            AccountPolicy apply_account_policy = {});

    std::string service_command_line(const ClientId& client) const;
    std::string display_name(const ClientId& client) const;
    ServiceState query_state(const ClientId& client) const;
    platform::ServiceStartType start_type(const ClientId& client) const;
    // True while the service, stopped after a failure, waits for its restart.
    bool restart_pending(const ClientId& client) const;

    // Creates the service or updates an existing one; starts it when asked, unless it is
    // disabled. Throws TimeoutError when it does not reach Running in time.
    void install(const ClientId& client, bool start = true) const;
    void refresh_display_name(const ClientId& client) const;
    // Stops and deletes the service; nothing when it is not installed. Throws
    // TimeoutError when it does not stop in time.
    void remove(const ClientId& client) const;

    // True when running (or already starting); false when the wait ran out.
    bool start_service(const ClientId& client, std::chrono::seconds timeout = START_TIMEOUT) const;
    // True when stopped for good (a pending restart cancelled) or not installed; false
    // when the wait ran out.
    bool stop_service(const ClientId& client, std::chrono::seconds timeout = STOP_TIMEOUT) const;
    bool restart_service(const ClientId& client) const;

    // At boot: starts every automatic service of the machine, the delayed ones after
    // DELAYED_AUTO_START_DELAY, which passes in the given sleep. Returns how many could
    // not be started.
    int start_auto_services() const;
    int start_auto_services(const Sleep& sleep) const;

  private:
    void apply_account_policy(const ClientId& client) const;
    bool wait_for(const std::function<bool()>& reached, std::chrono::seconds timeout) const;
    bool stopped_for_good(const ClientId& client) const;
    bool start_by_name(const std::string& name) const;

    std::filesystem::path program_;
    AccountPolicy apply_account_policy_;
};

}  // namespace tarvel::core
