#include "server/dispatch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "core/clients/account_registry.hpp"
#include "core/clients/manager_logon_task.hpp"
#include "core/clients/service_control.hpp"
#include "core/clients/service_identity.hpp"
#include "core/engine/service_host.hpp"
#include "core/monitoring/error_journal.hpp"
#include "core/monitoring/monitoring_coordinator.hpp"
#include "core/monitoring/monitoring_self_test.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/logging.hpp"
#include "platforms/base/account_identity.hpp"
#include "platforms/base/environment.hpp"
#include "platforms/base/process.hpp"
#include "platforms/base/service_supervisor.hpp"
#include "platforms/base/time_zone.hpp"
#include "server/admin_commands.hpp"
#include "server/server_engine_factory.hpp"
#include "server/terminal_sign_in.hpp"
#include "server/usage.hpp"

namespace tarvel::server {

namespace {

struct InstallerOption {
    std::string_view option;
    std::string_view action;
};

// The installer options in the order in which they are examined; the first present wins.
constexpr std::array<InstallerOption, 9> INSTALLER_OPTIONS{{
    {"--install-service", "install"},
    {"--remove-service", "remove"},
    {"--stop-all-services", "stop-all"},
    {"--remove-all-services", "remove-all"},
    {"--install-all-services", "install-all"},
    {"--start-service", "start"},
    {"--stop-service", "stop"},
    {"--install-tray-task", "install-tray-task"},
    {"--remove-tray-task", "remove-tray-task"},
}};

bool contains(const std::vector<std::string>& args, std::string_view option) {
    return std::find(args.begin(), args.end(), option) != args.end();
}

// 0 with the report written; 1 with the failing step's message and no report.
int monitoring_self_test(const std::string& report) {
    try {
        core::run_monitoring_self_test(report);
        return 0;
    } catch (const std::exception& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
}

// A self-test option counts only as the first argument, followed by exactly the
// report path. Returns the exit status when it decided the role.
std::optional<int> self_test(const std::vector<std::string>& args, const WindowRoles& window) {
    for (const std::string_view option : {"--self-test-monitoring", "--self-test-ui"}) {
        if (args.empty() || args.front() != option) {
            continue;
        }
        if (args.size() != 2) {
            std::cerr << option << " requires a report path\n";
            return 1;
        }
        if (option == "--self-test-ui") {
            return window.self_test_ui(args[1]);
        }
        return monitoring_self_test(args[1]);
    }
    return std::nullopt;
}

// Runs the manager's executable, which lives beside this one, in place of this process.
int run_manager_executable() {
    const std::filesystem::path manager =
        platform::executable_path().parent_path() / MANAGER_EXECUTABLE;
    try {
        platform::replace_process(manager, platform::process_arguments());
    } catch (const std::exception& e) {
        std::cerr << "The Server Manager could not be started (" << e.what()
                  << "). Install it (the package brovik-tarvel-manager) beside "
                  << platform::executable_path()
                  << ", or use the administration options of --help.\n";
        return 1;
    }
}

// Takes "--client <id>" out of the arguments: the client of this process, also set in
// TARVEL_CLIENT_ID for its children. Returns the exit status when the option is unusable.
std::optional<int> take_client(std::vector<std::string>& args,
                               std::optional<core::ClientId>& named) {
    const auto it = std::find(args.begin(), args.end(), "--client");
    if (it == args.end()) {
        return std::nullopt;
    }
    if (std::next(it) == args.end()) {
        std::cerr << "--client requires a client identifier\n";
        return 1;
    }
    try {
        named.emplace(*std::next(it));
        platform::set_env(core::CLIENT_ID_ENV, named->str());
    } catch (const ValueError& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    args.erase(it, std::next(it, 2));
    return std::nullopt;
}

void report_installer_failure(std::string_view action, const std::exception& e) {
    const std::string line = fmt::format("Service {} failed: {}", action, e.what());
    log::error("{}", line);
    std::cerr << line << std::endl;
}

// The service manager starts "--service-supervisor <name>" for each service it runs.
std::optional<int> service_supervisor(const std::vector<std::string>& args) {
    if (args.empty() || args.front() != "--service-supervisor") {
        return std::nullopt;
    }
    if (args.size() != 2) {
        std::cerr << "--service-supervisor requires a service name\n";
        return 1;
    }
    return platform::run_service_supervisor(args[1]);
}

// The boot hook: records go to the standard error stream, which the system's journal
// keeps.
int start_auto_services() {
    log::logger().add_handler(std::make_shared<log::StreamHandler>(std::cerr, platform::to_local));
    log::logger().set_level(log::Level::Info);
    try {
        return core::ServiceControl().start_auto_services() == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        log::error("Starting the automatic services failed: {}", e.what());
        return 1;
    }
}

// Sets up logging into the client's logs folder; creating the settings object creates
// the client's data folder and user.ini when they are missing.
void log_for_client(const core::ClientId& client) {
    try {
        const core::ConfigFact settings({}, nullptr, core::get_server_data_dir(client));
        core::init_logging(settings.user_config_file);
    } catch (const std::exception&) {
        log::logger().add_handler(
            std::make_shared<log::StreamHandler>(std::cerr, platform::to_local));
        log::logger().set_level(log::Level::Info);
    }
}

// The services the "-all" commands walk through: the monitor first, then the clients
// of the registry in its order. Read whole before the first service is touched, so an
// unreadable registry changes nothing.
std::vector<core::ClientId> all_services() {
    std::vector<core::ClientId> ids{core::ClientId(core::MONITOR_CLIENT)};
    for (const auto& record : core::AccountRegistry().accounts()) {
        ids.emplace_back(record.id);
    }
    return ids;
}

void run_installer_action(std::string_view action, const core::ClientId& client,
                          std::chrono::seconds stop_timeout) {
    const core::ServiceControl control = core::service_control_with_identity();
    if (action == "install-tray-task") {
        core::logon_task::install();
    } else if (action == "remove-tray-task") {
        core::logon_task::remove();
    } else if (action == "install") {
        control.install(client);
    } else if (action == "remove") {
        control.remove(client);
    } else if (action == "start") {
        control.start_service(client);
    } else if (action == "stop") {
        if (!control.stop_service(client)) {
            throw core::TimeoutError(fmt::format(
                "The service {} is still stopping; it may be waiting for the archive server's "
                "answer to an upload. --status shows when it has stopped.",
                core::get_service_name(client)));
        }
    } else if (action == "stop-all") {
        for (const auto& id : all_services()) {
            if (!control.stop_service(id, stop_timeout)) {
                throw core::TimeoutError("Client service is still stopping: " + id.str());
            }
        }
    } else if (action == "remove-all") {
        for (const auto& id : all_services()) {
            control.remove(id);
        }
    } else if (action == "install-all") {
        for (const auto& id : all_services()) {
            control.install(id);
        }
    } else {
        throw ValueError(fmt::format("Unknown installer command: {}", action));
    }
}

// A client service's error records reach its journal from its first moment, also those
// of an engine that cannot be built; the engine's monitoring adds the secrets to redact.
void attach_client_journal(const core::ClientContext& client) {
    try {
        core::attach(client.data_dir, client.id.str());
    } catch (const std::exception& e) {
        log::warning("The error journal could not be opened: {}", e.what());
    }
}

// Runs the role for the client, or says why the client is unusable and gives 1.
template <class Role>
int with_client(const ClientSource& client, const Role& role) {
    std::optional<core::ClientId> id;
    try {
        id.emplace(client());
    } catch (const ValueError& e) {
        std::cerr << e.what() << '\n';
        return 1;
    }
    return role(*id);
}

// Runs the role with the client's folders, or says why they are unusable and gives 1.
template <class Role>
int with_folders(const ClientSource& client, const Role& role) {
    return with_client(client, [&](const core::ClientId& id) {
        std::optional<core::ClientContext> context;
        try {
            context.emplace(id);
        } catch (const std::exception& e) {
            std::cerr << "The data folder of client " << id.str() << " cannot be used: " << e.what()
                      << '\n';
            return 1;
        }
        return role(*context);
    });
}

int installer_command(std::string_view action, const ClientSource& client) {
    try {
        return _service_command(action, client());
    } catch (const ValueError& e) {
        report_installer_failure(action, e);
        return 1;
    }
}

}  // namespace

int _service_command(std::string_view action, const core::ClientId& client,
                     std::chrono::seconds stop_timeout) {
    log_for_client(client);
    try {
        run_installer_action(action, client, stop_timeout);
        return 0;
    } catch (const std::exception& e) {
        report_installer_failure(action, e);
        return 1;
    }
}

WindowRoles manager_executable_roles() {
    return {[](const std::filesystem::path&) { return run_manager_executable(); },
            [](bool) { return run_manager_executable(); }, run_manager_executable,
            run_manager_executable};
}

int dispatch(std::vector<std::string> args, const WindowRoles& window) {
    const ServerEngineFactory engines;
    // Before any role: a mistyped option on a server without a display must say what is
    // wrong rather than try to open the window.
    if (const auto unknown = first_unknown_option(args)) {
        std::cerr << "Unknown option: " << *unknown << "\nRun "
                  << path_text(platform::executable_path().filename())
                  << " --help for the options.\n";
        return 2;
    }
    if (const auto status = service_supervisor(args)) {
        return *status;
    }
    if (const auto status = self_test(args, window)) {
        return *status;
    }
    std::optional<core::ClientId> named;
    if (const auto status = take_client(args, named)) {
        return *status;
    }
    // The client the roles serve, asked only by those that serve one: the one --client
    // names, else the one TARVEL_CLIENT_ID names ("default" when unset).
    const ClientSource client = [&named] {
        return named ? *named : core::ClientId::from_environment();
    };
    if (contains(args, "--auth-mode")) {
        return platform::display_available() ? window.sign_in()
                                             : with_client(client, run_terminal_sign_in);
    }
    if (contains(args, "--signout-mode")) {
        return platform::display_available() ? window.sign_out()
                                             : with_client(client, run_terminal_sign_out);
    }
    if (contains(args, "--service")) {
        return with_folders(client, [&](const core::ClientContext& context) {
            attach_client_journal(context);
            return core::run_dispatcher(context, engines);
        });
    }
    if (contains(args, "--monitoring-service")) {
        return core::run_dispatcher([](std::stop_token stop) {
            core::MonitoringCoordinator coordinator;
            coordinator.run_forever(stop);
        });
    }
    if (contains(args, "--console")) {
        return with_folders(client, [&](const core::ClientContext& context) {
            return core::run_console(context, engines);
        });
    }
    if (const auto status = run_admin_command(args, client)) {
        return *status;
    }
    for (const auto& [option, action] : INSTALLER_OPTIONS) {
        if (!contains(args, option)) {
            continue;
        }
        return installer_command(action, client);
    }
    if (contains(args, "--start-auto-services")) {
        return start_auto_services();
    }
    if (contains(args, "--help") || contains(args, "-h")) {
        std::cout << usage_text();
        return 0;
    }
    if (contains(args, "--version")) {
        std::cout << version_text(path_text(platform::executable_path().filename()));
        return 0;
    }
    // The logon task starts for everyone who signs in; only administrators get the
    // Server Manager, and the others no elevation prompt either.
    const bool tray = contains(args, core::logon_task::TRAY_OPTION);
    if (tray && !platform::is_administrator_user()) {
        return 0;
    }
    return window.server_manager(tray);
}

}  // namespace tarvel::server
