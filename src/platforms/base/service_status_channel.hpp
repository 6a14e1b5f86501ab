#pragma once
// The service side of the service manager's status channel: a service process tells its
// supervisor (through the status descriptor) or systemd (through NOTIFY_SOCKET) that it
// runs, that it is stopping, and how it stopped.
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace tarvel::platform {

// Names the descriptor in the environment of a service process.
inline constexpr std::string_view SERVICE_STATUS_FD_ENV = "TARVEL_SERVICE_STATUS_FD";

class ServiceStatusChannel {
  public:
    // The descriptor that the supervisor handed down, else systemd's notification
    // socket, which is told at once that the service is starting; none when this
    // process was not started as a service.
    static std::optional<ServiceStatusChannel> connect();
    ServiceStatusChannel(ServiceStatusChannel&& other) noexcept;
    ServiceStatusChannel& operator=(ServiceStatusChannel&& other) noexcept;
    ServiceStatusChannel(const ServiceStatusChannel&) = delete;
    ServiceStatusChannel& operator=(const ServiceStatusChannel&) = delete;
    ~ServiceStatusChannel();

    // Safe from any thread. A supervisor that has gone away is not an error: there is
    // nobody left to tell.
    void report_running();
    void report_stop_pending(std::chrono::milliseconds wait_hint);
    void report_stopped(int exit_code);
    // A line of what the running service is up against (a full disk), for systemd's
    // status of the unit; an empty text says it runs normally again. The supervisor has
    // no such line: the system's event log has it.
    void report_trouble(std::string_view text);

  private:
    struct Impl;
    explicit ServiceStatusChannel(std::unique_ptr<Impl> impl);
    void send_line(std::string_view line);
    void notify(std::string_view state);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::platform
