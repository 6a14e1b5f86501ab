#include "platforms/base/service_status_channel.hpp"

#include <windows.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "platforms/base/environment.hpp"
#include "platforms/windows/service_environment.hpp"
#include "platforms/windows/termination_requests.hpp"
#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {

namespace {

// How long the SCM waits for the service to report running before it counts the start
// as failed.
constexpr DWORD START_WAIT_HINT_MS = 30000;

// The SCM's stop and shutdown controls are the watch's stop signal.
DWORD WINAPI on_control(DWORD control, DWORD /*type*/, void* /*data*/, void* /*context*/) {
    switch (control) {
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            deliver_termination(TerminationSignal::STOP);
            return NO_ERROR;
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// The service's settings from its registry key, as the service manager of Linux hands
// them down in the environment.
void take_service_environment(std::string_view service) {
    try {
        for (const auto& [name, value] : read_service_environment(service)) {
            set_env(name, value);
        }
    } catch (const std::exception& e) {
        log::error("The settings of the {} service could not be read: {}", service, e.what());
    }
}

// The SCM's dispatcher runs on a thread of its own and calls the service's main function
// on another, which registers the control handler and then waits until the service has
// reported that it stopped: the dispatcher returns after that.
struct ServiceConnection {
    std::thread dispatcher;
    std::mutex mutex;
    std::condition_variable changed;
    // Set once the main function ran (connected) or the dispatcher gave up.
    bool answered = false;
    bool connected = false;
    bool stopped = false;
    SERVICE_STATUS_HANDLE handle = nullptr;
    SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, NO_ERROR, 0, 0,
                          START_WAIT_HINT_MS};

    void set_status(DWORD state, DWORD wait_hint) {
        const std::lock_guard lock(mutex);
        if (stopped) {
            return;
        }
        status.dwCurrentState = state;
        status.dwWaitHint = wait_hint;
        status.dwControlsAccepted =
            state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        status.dwCheckPoint = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING
                                  ? status.dwCheckPoint + 1
                                  : 0;
        SetServiceStatus(handle, &status);
    }

    void set_stopped(int exit_code) {
        {
            const std::lock_guard lock(mutex);
            if (stopped) {
                return;
            }
            status.dwCurrentState = SERVICE_STOPPED;
            status.dwControlsAccepted = 0;
            status.dwCheckPoint = 0;
            status.dwWaitHint = 0;
            status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
            status.dwServiceSpecificExitCode = static_cast<DWORD>(exit_code);
            stopped = true;
            SetServiceStatus(handle, &status);
        }
        changed.notify_all();
    }

    void answer(bool connected_now) {
        {
            const std::lock_guard lock(mutex);
            answered = true;
            connected = connected_now;
        }
        changed.notify_all();
    }
};

// The main function has no argument for the channel: the one that connects is here.
ServiceConnection* connecting = nullptr;

}  // namespace

struct ServiceStatusChannel::Impl : ServiceConnection {};

ServiceStatusChannel::ServiceStatusChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<ServiceStatusChannel> ServiceStatusChannel::connect() {
    auto impl = std::make_unique<Impl>();
    connecting = impl.get();
    impl->dispatcher = std::thread([impl = impl.get()] {
        static SERVICE_TABLE_ENTRYW table[] = {
            {const_cast<wchar_t*>(L""),
             [](DWORD argc, wchar_t** argv) {
                 ServiceConnection* channel = connecting;
                 const std::wstring name = argc > 0 ? argv[0] : L"";
                 channel->handle = RegisterServiceCtrlHandlerExW(name.c_str(), on_control, nullptr);
                 if (channel->handle == nullptr) {
                     channel->answer(false);
                     return;
                 }
                 channel->set_status(SERVICE_START_PENDING, START_WAIT_HINT_MS);
                 take_service_environment(to_utf8(name));
                 channel->answer(true);
                 std::unique_lock lock(channel->mutex);
                 channel->changed.wait(lock, [channel] { return channel->stopped; });
             }},
            {nullptr, nullptr}};
        // Outside the SCM it fails at once (ERROR_FAILED_SERVICE_CONTROLLER_CONNECT).
        StartServiceCtrlDispatcherW(table);
        impl->answer(impl->connected);
    });
    bool connected = false;
    {
        std::unique_lock lock(impl->mutex);
        impl->changed.wait(lock, [&] { return impl->answered; });
        connected = impl->connected;
    }
    if (!connected) {
        impl->dispatcher.join();
        connecting = nullptr;
        return std::nullopt;
    }
    return ServiceStatusChannel(std::move(impl));
}

ServiceStatusChannel::ServiceStatusChannel(ServiceStatusChannel&& other) noexcept = default;
// The channel given up here is finished by the other one's end.
ServiceStatusChannel& ServiceStatusChannel::operator=(ServiceStatusChannel&& other) noexcept {
    std::swap(impl_, other.impl_);
    return *this;
}

// A service that goes without saying how counts as failed.
ServiceStatusChannel::~ServiceStatusChannel() {
    if (impl_) {
        impl_->set_stopped(1);
        impl_->dispatcher.join();
    }
}

void ServiceStatusChannel::report_running() {
    impl_->set_status(SERVICE_RUNNING, 0);
}

void ServiceStatusChannel::report_stop_pending(std::chrono::milliseconds wait_hint) {
    impl_->set_status(SERVICE_STOP_PENDING, static_cast<DWORD>(wait_hint.count()));
}

void ServiceStatusChannel::report_stopped(int exit_code) {
    impl_->set_stopped(exit_code);
}

// The SCM shows no such line: the system's event log has it.
void ServiceStatusChannel::report_trouble(std::string_view /*text*/) {}

}  // namespace tarvel::platform
