/*
 * Creates, changes, queries, lists, starts, stops and deletes Windows services through the SCM.
 * Each operation opens a handle with the access it needs, makes its calls and lets the handle
 * close on every way out; a failed call leaves as ServiceError with the system's code. Creating
 * and changing both end in set_further_config, which writes what the main call cannot carry, and
 * query_service_config reads the same settings back. A setting added to one side therefore needs
 * its counterpart on the other.
 */
#include "platforms/base/service_manager.hpp"

#include <windows.h>

#include <algorithm>
#include <memory>
#include <type_traits>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platforms/windows/service_environment.hpp"
#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

// Closes handles of the SCM and of services alike, as CloseServiceHandle takes both.
struct ServiceHandleCloser {
    void operator()(SC_HANDLE handle) const { CloseServiceHandle(handle); }
};
using ServiceHandle = std::unique_ptr<std::remove_pointer_t<SC_HANDLE>, ServiceHandleCloser>;

// The SCM's name for the machine's own account, which the configuration shows as "".
constexpr const wchar_t* LOCAL_SYSTEM = L"LocalSystem";

// Callers pass GetLastError() straight after the failed call, before another system call can
// overwrite it.
[[noreturn]] void fail(DWORD error) {
    throw ServiceError(static_cast<WinError>(error));
}

// The handle returned is never null: a refusal throws.
ServiceHandle open_manager(DWORD access) {
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, access));
    if (!manager) {
        fail(GetLastError());
    }
    return manager;
}

// Through a short-lived handle of the SCM, closed as soon as the service's is open.
ServiceHandle open_service(std::string_view name, DWORD access) {
    const ServiceHandle manager = open_manager(SC_MANAGER_CONNECT);
    ServiceHandle service(OpenServiceW(manager.get(), to_wide(name).c_str(), access));
    if (!service) {
        fail(GetLastError());
    }
    return service;
}

// A service manager that has no such setting (Wine's has neither delayed automatic
// start nor the failure-actions flag) keeps the service without it.
void change_config2(SC_HANDLE service, DWORD level, void* info, std::string_view setting) {
    if (ChangeServiceConfig2W(service, level, info)) {
        return;
    }
    const DWORD error = GetLastError();
    // Only an unknown level is put up with. Any other error, such as denied access, still stops
    // the caller.
    if (error != ERROR_INVALID_LEVEL) {
        fail(error);
    }
    log::warning("The service manager of this system keeps no {}; the service runs without it",
                 setting);
}

// What QueryServiceConfig2W gives for the level; empty where the service manager has no
// such setting.
std::vector<BYTE> query_config2(SC_HANDLE service, DWORD level) {
    DWORD needed = 0;
    // Asks for the size first: with no buffer the call is expected to fail with
    // ERROR_INSUFFICIENT_BUFFER and to set needed.
    QueryServiceConfig2W(service, level, nullptr, 0, &needed);
    DWORD error = GetLastError();
    if (error == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<BYTE> buffer(needed);
        if (QueryServiceConfig2W(service, level, buffer.data(), needed, &needed)) {
            return buffer;
        }
        // A failure of the second call goes through the same checks below as one of the first.
        error = GetLastError();
    }
    if (error == ERROR_INVALID_LEVEL) {
        return {};
    }
    fail(error);
}

// Description, delayed start, failure actions and environment: what CreateServiceW and
// ChangeServiceConfigW do not set.
void set_further_config(SC_HANDLE service, std::string_view name, const ServiceConfig& config) {
    // The structure wants a writable string, so this copy must live until the call is done. An
    // empty text deletes the description the service had.
    std::wstring description = to_wide(config.description);
    SERVICE_DESCRIPTIONW description_info{description.data()};
    change_config2(service, SERVICE_CONFIG_DESCRIPTION, &description_info, "description");

    // Written when false too, so that a change can switch off what an earlier configuration
    // switched on.
    SERVICE_DELAYED_AUTO_START_INFO delayed{config.delayed_auto_start ? TRUE : FALSE};
    change_config2(service, SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed,
                   "delayed automatic start");

    const ServiceFailureActions& failure = config.failure_actions;
    std::vector<SC_ACTION> actions;
    for (const auto delay : failure.restart_delays) {
        // The SCM takes these delays in milliseconds, but the reset period below in seconds.
        actions.push_back({SC_ACTION_RESTART, static_cast<DWORD>(delay.count())});
    }
    // No actions but an array that is there: the SCM deletes the earlier ones.
    SC_ACTION none{SC_ACTION_NONE, 0};
    SERVICE_FAILURE_ACTIONSW failure_info{};
    failure_info.dwResetPeriod = static_cast<DWORD>(failure.reset_period.count());
    failure_info.cActions = static_cast<DWORD>(actions.size());
    // The array must outlive the call below, as the structure only points to it. A null pointer
    // here would leave the earlier actions in force.
    failure_info.lpsaActions = actions.empty() ? &none : actions.data();
    change_config2(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure_info, "failure actions");
    SERVICE_FAILURE_ACTIONS_FLAG flag{failure.on_non_crash_failures ? TRUE : FALSE};
    change_config2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag,
                   "failure actions on non-crash failures");

    // Goes to the registry by name, not through the handle, so name must be the service that the
    // handle was opened for.
    write_service_environment(name, config.environment);
}

// The reverse of what query_service_config does with the account: "" goes out as LocalSystem, any
// other name as it is.
std::wstring account_name(const ServiceConfig& config) {
    return config.account.empty() ? LOCAL_SYSTEM : to_wide(config.account);
}

// LocalSystem has no password; none given keeps the one the SCM has.
const wchar_t* password_argument(const ServiceConfig& config, const std::wstring& password) {
    if (config.account.empty()) {
        return L"";
    }
    // Null tells ChangeServiceConfigW to keep the password. Otherwise the pointer is into the
    // caller's string, which must outlive the call.
    return password.empty() ? nullptr : password.c_str();
}

// Keeps only the restarts, in their order: restart after 5000, no action, restart after 60000
// gives the delays 5000 and 60000. Where the service manager has no such setting, the defaults
// stay.
ServiceFailureActions read_failure_actions(SC_HANDLE service) {
    ServiceFailureActions failure;
    const auto actions = query_config2(service, SERVICE_CONFIG_FAILURE_ACTIONS);
    if (!actions.empty()) {
        // lpsaActions points into this same buffer, so the buffer has to stay until the loop is
        // done.
        const auto* info = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(actions.data());
        failure.reset_period = std::chrono::seconds(info->dwResetPeriod);
        for (DWORD i = 0; i < info->cActions; ++i) {
            if (info->lpsaActions[i].Type == SC_ACTION_RESTART) {
                failure.restart_delays.emplace_back(info->lpsaActions[i].Delay);
            }
        }
    }
    const auto flag = query_config2(service, SERVICE_CONFIG_FAILURE_ACTIONS_FLAG);
    failure.on_non_crash_failures =
        !flag.empty() && reinterpret_cast<const SERVICE_FAILURE_ACTIONS_FLAG*>(flag.data())
                             ->fFailureActionsOnNonCrashFailures;
    return failure;
}

}  // namespace

// Opens the SCM with the access create_service asks for and closes it at once. It throws when the
// account lacks those rights, so a caller can find out before changing anything.
void check_change_access() {
    open_manager(SC_MANAGER_ALL_ACCESS);
}

// A service whose further settings cannot be made is taken away again: half a
// configuration would start without its failure actions.
void create_service(std::string_view name, const ServiceConfig& config) {
    const ServiceHandle manager = open_manager(SC_MANAGER_ALL_ACCESS);
    const std::wstring account = account_name(config);
    const std::wstring password = to_wide(config.password);
    // The wide strings made inside the call last until it returns; account and password are kept
    // outside because pointers to them are passed on.
    ServiceHandle service(CreateServiceW(
        manager.get(), to_wide(name).c_str(), to_wide(config.display_name).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(config.start_type),
        SERVICE_ERROR_NORMAL, to_wide(config.command_line).c_str(), nullptr, nullptr, nullptr,
        account.c_str(), password_argument(config, password)));
    if (!service) {
        fail(GetLastError());
    }
    try {
        set_further_config(service.get(), name, config);
    } catch (...) {
        // Its result is ignored so that the caller gets the first error. The SCM removes the entry
        // once the last handle is closed, which leaving this function does for the one held here.
        DeleteService(service.get());
        throw;
    }
}

void change_service_config(std::string_view name, const ServiceConfig& config) {
    const ServiceHandle service = open_service(name, SERVICE_ALL_ACCESS);
    const std::wstring account = account_name(config);
    const std::wstring password = to_wide(config.password);
    // SERVICE_NO_CHANGE keeps the service type and the error control, and the three nulls keep the
    // load order group, tag and dependencies.
    if (!ChangeServiceConfigW(service.get(), SERVICE_NO_CHANGE,
                              static_cast<DWORD>(config.start_type), SERVICE_NO_CHANGE,
                              to_wide(config.command_line).c_str(), nullptr, nullptr, nullptr,
                              account.c_str(), password_argument(config, password),
                              to_wide(config.display_name).c_str())) {
        fail(GetLastError());
    }
    // Unlike at creation, a failure here leaves the service registered, with the changes above
    // already made.
    set_further_config(service.get(), name, config);
}

// Builds the configuration from the main settings, the further ones and the registry. The password
// stays unset, as the SCM does not give it out.
ServiceConfig query_service_config(std::string_view name) {
    const ServiceHandle service = open_service(name, SERVICE_QUERY_CONFIG);
    DWORD needed = 0;
    // Only asks for the size. A success or any other error would leave no size to go by, so just
    // ERROR_INSUFFICIENT_BUFFER goes on.
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
        fail(GetLastError());
    }
    std::vector<BYTE> buffer(needed);
    // The structure's strings lie behind it in the same buffer, which is why needed exceeds the
    // structure's own size and the texts are copied out below.
    auto* info = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(service.get(), info, needed, &needed)) {
        fail(GetLastError());
    }
    ServiceConfig config;
    config.command_line = to_utf8(info->lpBinaryPathName);
    config.display_name = to_utf8(info->lpDisplayName);
    config.start_type = static_cast<ServiceStartType>(info->dwStartType);
    const std::string account = to_utf8(info->lpServiceStartName ? info->lpServiceStartName : L"");
    // Compared without regard to case, so "localSystem" becomes "" as well; other accounts keep
    // their spelling.
    config.account = lower_ascii(account) == "localsystem" ? "" : account;

    const auto description = query_config2(service.get(), SERVICE_CONFIG_DESCRIPTION);
    if (!description.empty()) {
        const auto* text =
            reinterpret_cast<const SERVICE_DESCRIPTIONW*>(description.data())->lpDescription;
        // A service without a description gives a null pointer, not an empty text.
        config.description = to_utf8(text != nullptr ? text : L"");
    }
    const auto delayed = query_config2(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO);
    config.delayed_auto_start =
        !delayed.empty() &&
        reinterpret_cast<const SERVICE_DELAYED_AUTO_START_INFO*>(delayed.data())->fDelayedAutostart;
    config.failure_actions = read_failure_actions(service.get());
    config.environment = read_service_environment(name);
    return config;
}

ServiceStatus query_service_status(std::string_view name) {
    const ServiceHandle service = open_service(name, SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<BYTE*>(&status), sizeof(status), &needed)) {
        fail(GetLastError());
    }
    ServiceStatus result;
    result.state = static_cast<ServiceState>(status.dwCurrentState);
    // The SCM reports process 0 for a service that is not running; process_id then keeps its
    // default.
    if (status.dwProcessId != 0) {
        result.process_id = static_cast<int>(status.dwProcessId);
    }
    return result;
}

// Collects the names page by page, whatever state the services are in. The SCM moves resume on
// after each page, so it must be carried unchanged from one call to the next.
std::vector<std::string> list_services() {
    const ServiceHandle manager = open_manager(SC_MANAGER_ENUMERATE_SERVICE);
    std::vector<std::string> names;
    DWORD resume = 0;
    std::vector<BYTE> buffer(64 * 1024);
    while (true) {
        DWORD needed = 0;
        DWORD count = 0;
        const BOOL done = EnumServicesStatusExW(
            manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32, SERVICE_STATE_ALL, buffer.data(),
            static_cast<DWORD>(buffer.size()), &needed, &count, &resume, nullptr);
        const DWORD error = done ? ERROR_SUCCESS : GetLastError();
        // ERROR_MORE_DATA is no failure: the entries that fitted are valid and count says how many
        // there are.
        if (!done && error != ERROR_MORE_DATA) {
            fail(error);
        }
        const auto* entries = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
            // Copied at once, as the name lies in the buffer that the next page overwrites.
            names.push_back(to_utf8(entries[i].lpServiceName));
        }
        if (done) {
            break;
        }
        // needed is now the size of what remains. With 80 KB left, the 64 KB buffer grows to 80
        // KB; with 10 KB left it stays as it is.
        buffer.resize(std::max<std::size_t>(buffer.size(), needed));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The SCM runs the registered command line itself; it answers once the service's
// process has connected to it, or with ERROR_SERVICE_REQUEST_TIMEOUT.
void start_service(std::string_view name, const fs::path& /*program*/) {
    const ServiceHandle service = open_service(name, SERVICE_START);
    // A service that is already running counts as a failure too and throws.
    if (!StartServiceW(service.get(), 0, nullptr)) {
        fail(GetLastError());
    }
}

// Returns once the service has taken the stop request, which may be before it has stopped;
// query_service_status tells when it has. A service that is not running throws.
void stop_service(std::string_view name) {
    const ServiceHandle service = open_service(name, SERVICE_STOP);
    SERVICE_STATUS status{};
    if (!ControlService(service.get(), SERVICE_CONTROL_STOP, &status)) {
        fail(GetLastError());
    }
}

// Marks the service for deletion. It disappears when it has stopped and the last open handle to it
// is closed, so its name may stay taken for a while.
void delete_service(std::string_view name) {
    const ServiceHandle service = open_service(name, DELETE);
    if (!DeleteService(service.get())) {
        fail(GetLastError());
    }
}

}  // namespace tarvel::platform
