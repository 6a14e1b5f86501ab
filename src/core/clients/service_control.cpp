#include "core/clients/service_control.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/clients/account_registry.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/runtime/edition.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

using platform::ServiceError;

constexpr std::string_view EM_DASH = "\u2014";

bool is_monitor(const ClientId& client) {
    return client.str() == MONITOR_CLIENT;
}

// The client's name in the registry; its identifier when the registry has no such
// client.
std::string registered_name(const ClientId& client) {
    const auto record = AccountRegistry().find(client.str());
    return record ? record->name : client.str();
}

// The first count characters of a UTF-8 text: a multi-byte character is never cut.
std::string first_characters(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // In UTF-8 the bytes after the first of a character have the form 10xxxxxx, which the mask
        // turns into 0x80.
        const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // The cut falls at the start of the character after the last one wanted. For "é!" and
        // count 1, byte 0 raises seen to 1, byte 1 continues the character, and byte 2 finds seen
        // equal to 1, so both bytes of "é" are returned.
        if (starts_character && seen++ == count) {
            return text.substr(0, i);
        }
    }
    return text;
}

std::string description(const ClientId& client) {
    return std::string(is_monitor(client) ? MONITOR_DESCRIPTION : SERVICE_DESCRIPTION);
}

std::map<std::string, std::string> recorded_environment() {
    std::map<std::string, std::string> environment;
    for (const std::string_view name : SERVICE_ENVIRONMENT_VARIABLES) {
        const char* value = std::getenv(std::string(name).c_str());
        // Unset and empty variables are left out. The values come from the process that runs the
        // install, and an update replaces the recorded set as a whole, so a variable no longer set
        // here disappears from the service.
        if (value != nullptr && *value != '\0') {
            environment.emplace(name, value);
        }
    }
    return environment;
}

// The folder where the service's engine keeps its daily logs.
fs::path log_folder(const ClientId& client) {
    const fs::path settings = is_monitor(client)
                                  ? application_settings::settings_path()
                                  : get_server_data_dir(client) / USER_CONFIG_FILE_NAME;
    return settings.parent_path() / LOG_DIR_NAME;
}

platform::ServiceFailureActions failure_actions() {
    return {
        FAILURE_RESET_PERIOD, {FAILURE_RESTART_DELAYS.begin(), FAILURE_RESTART_DELAYS.end()}, true};
}

}  // namespace

std::string_view state_name(ServiceState state) {
    switch (state) {
        case ServiceState::Running:
            return "running";
        case ServiceState::Stopped:
            return "stopped";
        case ServiceState::Starting:
            return "starting";
        case ServiceState::Stopping:
            return "stopping";
        case ServiceState::NotInstalled:
            return "not_installed";
        case ServiceState::Unknown:
            break;
    }
    return "unknown";
}

ServiceState service_state_of(platform::ServiceState state) {
    switch (state) {
        case platform::ServiceState::Stopped:
        case platform::ServiceState::Paused:
            return ServiceState::Stopped;
        case platform::ServiceState::StartPending:
        case platform::ServiceState::ContinuePending:
            return ServiceState::Starting;
        case platform::ServiceState::StopPending:
        case platform::ServiceState::PausePending:
            return ServiceState::Stopping;
        case platform::ServiceState::Running:
            return ServiceState::Running;
        default:
            return ServiceState::Unknown;
    }
}

fs::path server_program() {
    const fs::path self = platform::executable_path();
    if (self.filename() != MANAGER_PROGRAM) {
        return self;
    }
    const fs::path beside = self.parent_path() / SERVER_PROGRAM;
    const fs::path installed = fs::path(TARVEL_INSTALL_BINDIR) / SERVER_PROGRAM;
    for (const fs::path& candidate : {beside, installed}) {
        std::error_code error;
        if (fs::is_regular_file(candidate, error)) {
            return candidate;
        }
    }
    throw OSError(fmt::format("{} is neither beside {} nor in {}: reinstall Tarvel Server",
                              SERVER_PROGRAM, path_text(self), TARVEL_INSTALL_BINDIR));
}

ServiceControl::ServiceControl(fs::path program, AccountPolicy apply_account_policy)
    : program_(std::move(program)), apply_account_policy_(std::move(apply_account_policy)) {}

std::string ServiceControl::service_command_line(const ClientId& client) const {
    const std::string arguments = is_monitor(client)
                                      ? "--monitoring-service"
                                      : fmt::format("--client {} --service", client.str());
    return fmt::format("\"{}\" {}", path_text(program_), arguments);
}

std::string ServiceControl::display_name(const ClientId& client) const {
    if (is_monitor(client)) {
        return std::string(MONITOR_DISPLAY_NAME);
    }
    std::string name =
        fmt::format("{} {} {}", SERVICE_DISPLAY_NAME, EM_DASH, registered_name(client));
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 32 || c == '/' || c == '\\') {
            c = ' ';
        }
    }
    return first_characters(trimmed(name), DISPLAY_NAME_MAX_CHARACTERS);
}

ServiceState ServiceControl::query_state(const ClientId& client) const {
    try {
        return service_state_of(platform::query_service_status(get_service_name(client)).state);
    } catch (const ServiceError& e) {
        if (e.code() == platform::WinError::ServiceDoesNotExist) {
            return ServiceState::NotInstalled;
        }
        throw;
    }
}

platform::ServiceStartType ServiceControl::start_type(const ClientId& client) const {
    return platform::query_service_config(get_service_name(client)).start_type;
}

bool ServiceControl::restart_pending(const ClientId& client) const {
    try {
        return platform::query_service_status(get_service_name(client)).restart_pending;
    } catch (const ServiceError& e) {
        if (e.code() == platform::WinError::ServiceDoesNotExist) {
            return false;
        }
        throw;
    }
}

// An update keeps the account and the start type; a disabled service is never enabled
// by an install.
void ServiceControl::install(const ClientId& id, bool start) const {
    platform::check_change_access();
    const std::string name = get_service_name(id);
    const std::string command_line = service_command_line(id);

    platform::ServiceConfig config;
    config.command_line = command_line;
    config.display_name = display_name(id);
    config.description = description(id);
    config.start_type = platform::ServiceStartType::AutoStart;
    config.delayed_auto_start = true;
    config.failure_actions = failure_actions();
    config.environment = recorded_environment();
    config.log_folder = path_text(log_folder(id));
    try {
        platform::create_service(name, config);
        log::info("Service created: {}", command_line);
    } catch (const ServiceError& e) {
        if (e.code() != platform::WinError::ServiceExists) {
            throw;
        }
        platform::ServiceConfig existing = platform::query_service_config(name);
        existing.command_line = config.command_line;
        existing.display_name = config.display_name;
        existing.description = config.description;
        existing.delayed_auto_start = existing.delayed_auto_start ||
                                      existing.start_type == platform::ServiceStartType::AutoStart;
        existing.failure_actions = config.failure_actions;
        existing.environment = config.environment;
        existing.log_folder = config.log_folder;
        platform::change_service_config(name, existing);
        log::info("Service updated: {}", command_line);
        config = existing;
    }
    if (!start) {
        return;
    }
    if (config.start_type == platform::ServiceStartType::Disabled) {
        log::info("Keeping disabled service disabled: {}", name);
        return;
    }
    apply_account_policy(id);
    if (!start_service(id)) {
        throw TimeoutError("The client service did not reach running state: " + name);
    }
}

void ServiceControl::refresh_display_name(const ClientId& id) const {
    const std::string name = get_service_name(id);
    platform::ServiceConfig config;
    try {
        config = platform::query_service_config(name);
    } catch (const ServiceError& e) {
        if (e.code() == platform::WinError::ServiceDoesNotExist) {
            return;
        }
        throw;
    }
    platform::check_change_access();
    config.display_name = display_name(id);
    platform::change_service_config(name, config);
}

void ServiceControl::remove(const ClientId& id) const {
    if (query_state(id) == ServiceState::NotInstalled) {
        return;
    }
    if (!stop_service(id)) {
        throw TimeoutError("The service is still stopping; it was not removed.");
    }
    platform::delete_service(get_service_name(id));
    log::info("Service removed");
}

bool ServiceControl::start_service(const ClientId& id, std::chrono::seconds timeout) const {
    const ServiceState state = query_state(id);
    if (state == ServiceState::Running || state == ServiceState::Starting) {
        return true;
    }
    apply_account_policy(id);
    platform::start_service(get_service_name(id), program_);
    return wait_for([&] { return query_state(id) == ServiceState::Running; }, timeout);
}

// A service that waits for its restart after a crash reads Stopped but comes back by
// itself: the stop request goes out all the same and cancels the restart.
bool ServiceControl::stop_service(const ClientId& id, std::chrono::seconds timeout) const {
    if (query_state(id) == ServiceState::NotInstalled || stopped_for_good(id)) {
        return true;
    }
    try {
        platform::stop_service(get_service_name(id));
    } catch (const ServiceError& e) {
        if (e.code() != platform::WinError::ServiceNotActive) {
            throw;
        }
    }
    return wait_for([&] { return stopped_for_good(id); }, timeout);
}

bool ServiceControl::stopped_for_good(const ClientId& id) const {
    const ServiceState state = query_state(id);
    return state == ServiceState::NotInstalled ||
           (state == ServiceState::Stopped && !restart_pending(id));
}

bool ServiceControl::restart_service(const ClientId& id) const {
    return stop_service(id) && start_service(id);
}

int ServiceControl::start_auto_services() const {
    return start_auto_services(
        [](std::chrono::seconds delay) { std::this_thread::sleep_for(delay); });
}

int ServiceControl::start_auto_services(const Sleep& sleep) const {
    const auto automatic = [](const std::string& name, bool delayed) {
        // An unreadable configuration is logged and the service left out, so one bad entry does
        // not keep the others from starting. It does not add to the failed count.
        try {
            const auto config = platform::query_service_config(name);
            return config.start_type == platform::ServiceStartType::AutoStart &&
                   config.delayed_auto_start == delayed;
        } catch (const std::exception& e) {
            log::error("Service configuration unreadable: {}: {}", name, e.what());
            return false;
        }
    };
    int failed = 0;
    const auto names = platform::list_services();
    for (const auto& name : names) {
        if (automatic(name, false) && !start_by_name(name)) {
            ++failed;
        }
    }
    // Without a delayed service the method returns at once instead of sleeping for nothing.
    if (std::none_of(names.begin(), names.end(),
                     [&](const std::string& name) { return automatic(name, true); })) {
        return failed;
    }
    sleep(DELAYED_AUTO_START_DELAY);
    // Read again: a service may have been reconfigured during the delay.
    for (const auto& name : platform::list_services()) {
        if (automatic(name, true) && !start_by_name(name)) {
            ++failed;
        }
    }
    return failed;
}

void ServiceControl::apply_account_policy(const ClientId& id) const {
    if (!is_monitor(id) && apply_account_policy_) {
        apply_account_policy_(id);
    }
}

std::chrono::milliseconds next_state_poll(std::chrono::milliseconds previous) {
    // From 0 the pauses run STATE_POLL_FIRST, twice that, four times that, up to
    // STATE_POLL_LONGEST. Without the lower bound, doubling 0 would stay 0 and the wait would
    // spin. std::clamp requires that the first bound is not above the second.
    return std::clamp(previous * 2, STATE_POLL_FIRST, STATE_POLL_LONGEST);
}

bool ServiceControl::wait_for(const std::function<bool()>& reached,
                              std::chrono::seconds timeout) const {
    // The steady clock keeps a change of the system time from shortening or stretching the wait.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (auto pause = std::chrono::milliseconds(0); std::chrono::steady_clock::now() < deadline;) {
        if (reached()) {
            return true;
        }
        pause = next_state_poll(pause);
        // The pause is not cut to the time left, so the wait can run past the deadline by up to
        // one pause.
        std::this_thread::sleep_for(pause);
    }
    // One last look, because the state may have been reached during the final pause. With a
    // timeout of zero this is the only check.
    return reached();
}

bool ServiceControl::start_by_name(const std::string& name) const {
    try {
        platform::start_service(name, program_);
        // Logged when the start request returns without an error; the service may not have reached
        // the running state yet.
        log::info("Service started: {}", name);
        return true;
    } catch (const ServiceError& e) {
        if (e.code() == platform::WinError::ServiceAlreadyRunning) {
            return true;
        }
        log::error("Service start failed: {}: {}", name, e.what());
    } catch (const std::exception& e) {
        log::error("Service start failed: {}: {}", name, e.what());
    }
    return false;
}

}  // namespace tarvel::core
