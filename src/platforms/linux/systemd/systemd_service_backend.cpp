// The service manager on systemd: one unit per service in UNIT_DIR, with the start type
// as the unit's enablement (automatic: enabled, or its timer enabled when delayed;
// manual: disabled; disabled: masked until the next boot and refusing manual starts
// for good, since systemd cannot mask a unit whose file lies in /etc/systemd/system).
#include "platforms/linux/systemd/systemd_service_backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "common/text.hpp"
#include "platforms/linux/atomic_file.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/systemd/systemctl.hpp"
#include "platforms/linux/systemd/unit_file.hpp"

namespace tarvel::platform::systemd {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MAX_NAME_LENGTH = 200;

// Unit names allow letters, digits and ":-_.\"; the product's names use the first
// ones only.
std::string checked_name(std::string_view name) {
    const bool valid =
        !name.empty() && name.size() <= MAX_NAME_LENGTH && name.front() != '-' &&
        std::all_of(name.begin(), name.end(), [](unsigned char c) {
            return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == ':';
        });
    if (!valid) {
        throw ServiceError(WinError::InvalidName);
    }
    return std::string(name);
}

fs::path service_file(const std::string& name) {
    return fs::path(UNIT_DIR) / service_unit_name(name);
}

fs::path timer_file(const std::string& name) {
    return fs::path(UNIT_DIR) / timer_unit_name(name);
}

bool installed(const std::string& name) {
    std::error_code ec;
    return fs::exists(service_file(name), ec);
}

void require_installed(const std::string& name) {
    if (!installed(name)) {
        throw ServiceError(WinError::ServiceDoesNotExist);
    }
}

bool timer_wanted(const ServiceConfig& config) {
    return config.start_type == ServiceStartType::AutoStart && config.delayed_auto_start;
}

// Rewrites both files and makes the enablement follow the start type; a running
// service keeps running.
void write_units(const std::string& name, const ServiceConfig& config) {
    const std::string service = service_unit_name(name);
    const std::string timer = timer_unit_name(name);
    const std::string text = service_unit_text(config);
    if (installed(name)) {
        systemctl({"unmask", "--runtime", "--", service});
        systemctl({"disable", "--", service});
    }
    if (fs::exists(timer_file(name))) {
        systemctl({"disable", "--", timer});
        fs::remove(timer_file(name));
    }
    write_file_atomically(service_file(name), text);
    if (timer_wanted(config)) {
        write_file_atomically(timer_file(name), timer_unit_text(name, config));
        systemctl({"enable", "--", timer});
    } else if (config.start_type == ServiceStartType::AutoStart) {
        systemctl({"enable", "--", service});
    } else if (config.start_type == ServiceStartType::Disabled) {
        systemctl({"mask", "--runtime", "--", service});
    }
    systemctl({"daemon-reload"});
}

ServiceStatus status_of(const std::string& name) {
    const auto properties =
        unit_properties(service_unit_name(name), {"ActiveState", "SubState", "MainPID"});
    const auto value = [&](const std::string& key) {
        const auto found = properties.find(key);
        return found == properties.end() ? std::string() : found->second;
    };
    ServiceStatus status;
    status.state = service_state(value("ActiveState"), value("SubState"));
    status.restart_pending = value("SubState") == "auto-restart";
    const std::string pid = value("MainPID");
    if (!pid.empty() && pid != "0") {
        status.process_id = std::stoi(pid);
    }
    return status;
}

bool restart_pending(const std::string& name) {
    return unit_properties(service_unit_name(name), {"SubState"}).at("SubState") == "auto-restart";
}

}  // namespace

ServiceState service_state(std::string_view active_state, std::string_view sub_state) {
    if (sub_state == "auto-restart") {
        return ServiceState::Stopped;
    }
    if (active_state == "active" || active_state == "reloading") {
        return ServiceState::Running;
    }
    if (active_state == "activating") {
        return ServiceState::StartPending;
    }
    if (active_state == "deactivating") {
        return ServiceState::StopPending;
    }
    if (active_state == "inactive" || active_state == "failed") {
        return ServiceState::Stopped;
    }
    // A state systemd added later: none of the model's, so it reads as unknown.
    return static_cast<ServiceState>(0);
}

void SystemdServiceBackend::check_change_access() const {
    if (::access(std::string(UNIT_DIR).c_str(), W_OK) != 0) {
        throw ServiceError(WinError::AccessDenied);
    }
}

void SystemdServiceBackend::create_service(std::string_view name,
                                           const ServiceConfig& config) const {
    const std::string unit = checked_name(name);
    check_change_access();
    if (installed(unit)) {
        throw ServiceError(WinError::ServiceExists);
    }
    write_units(unit, config);
}

void SystemdServiceBackend::change_service_config(std::string_view name,
                                                  const ServiceConfig& config) const {
    const std::string unit = checked_name(name);
    check_change_access();
    require_installed(unit);
    write_units(unit, config);
}

ServiceConfig SystemdServiceBackend::query_service_config(std::string_view name) const {
    const std::string unit = checked_name(name);
    require_installed(unit);
    const fs::path file = service_file(unit);
    return config_from_unit_text(read_text(file), file);
}

ServiceStatus SystemdServiceBackend::query_service_status(std::string_view name) const {
    const std::string unit = checked_name(name);
    require_installed(unit);
    return status_of(unit);
}

// The units in UNIT_DIR that hold a service's configuration; an administrator's own
// units there are none of the product's services.
std::vector<std::string> SystemdServiceBackend::list_services() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(UNIT_DIR, ec)) {
        const fs::path& path = entry.path();
        if (path.extension() != ".service" || !entry.is_regular_file()) {
            continue;
        }
        try {
            config_from_unit_text(read_text(path), path);
            names.push_back(path.stem().string());
        } catch (const Error&) {
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// systemd queues a start behind a pending restart instead of running it, so a service
// that waits for its restart is restarted.
void SystemdServiceBackend::start_service(std::string_view name, const fs::path&) const {
    const std::string unit = checked_name(name);
    check_change_access();
    if (query_service_config(unit).start_type == ServiceStartType::Disabled) {
        throw ServiceError(WinError::ServiceDisabled);
    }
    const ServiceStatus status = status_of(unit);
    if (status.state == ServiceState::Running || status.state == ServiceState::StartPending) {
        throw ServiceError(WinError::ServiceAlreadyRunning);
    }
    systemctl(
        {restart_pending(unit) ? "restart" : "start", "--no-block", "--", service_unit_name(unit)});
}

// A stop also cancels a pending restart; the service then reads as not active.
void SystemdServiceBackend::stop_service(std::string_view name) const {
    const std::string unit = checked_name(name);
    check_change_access();
    require_installed(unit);
    const bool was_pending = restart_pending(unit);
    const ServiceState state = status_of(unit).state;
    if (!was_pending && state != ServiceState::Running && state != ServiceState::StartPending) {
        throw ServiceError(WinError::ServiceNotActive);
    }
    if (was_pending) {
        // Ends at once: there is no process to wait for.
        systemctl({"stop", "--", service_unit_name(unit)});
        throw ServiceError(WinError::ServiceNotActive);
    }
    systemctl({"stop", "--no-block", "--", service_unit_name(unit)});
}

// A service that still runs keeps running until it stops, as systemd keeps a unit whose
// file went away.
void SystemdServiceBackend::delete_service(std::string_view name) const {
    const std::string unit = checked_name(name);
    check_change_access();
    require_installed(unit);
    const std::string service = service_unit_name(unit);
    systemctl({"unmask", "--runtime", "--", service});
    systemctl({"disable", "--", service});
    if (fs::exists(timer_file(unit))) {
        systemctl({"disable", "--", timer_unit_name(unit)});
        fs::remove(timer_file(unit));
    }
    fs::remove(service_file(unit));
    systemctl({"daemon-reload"});
}

}  // namespace tarvel::platform::systemd
