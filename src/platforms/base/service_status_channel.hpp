#pragma once
// The service side of the supervisor's status descriptor: a service process tells its
// supervisor that it runs, that it is stopping, and how it stopped.
#include <chrono>
#include <optional>
#include <string_view>

namespace tarvel::platform {

// Names the descriptor in the environment of a service process.
inline constexpr std::string_view SERVICE_STATUS_FD_ENV = "TARVEL_SERVICE_STATUS_FD";

class ServiceStatusChannel {
  public:
    // The descriptor that the supervisor handed down; none when this process was not
    // started as a service.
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

  private:
    explicit ServiceStatusChannel(int fd) : fd_(fd) {}
    void send_line(std::string_view line);
    int fd_ = -1;
};

}  // namespace tarvel::platform
