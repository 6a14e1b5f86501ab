#include "platforms/base/service_status_channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string>
#include <utility>

namespace tarvel::platform {

std::optional<ServiceStatusChannel> ServiceStatusChannel::connect() {
    const char* value = std::getenv(std::string(SERVICE_STATUS_FD_ENV).c_str());
    if (value == nullptr) {
        return std::nullopt;
    }
    const std::string_view text(value);
    int fd = -1;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
    if (error != std::errc() || end != text.data() + text.size() || fd < 0 ||
        ::fcntl(fd, F_GETFD) == -1) {
        return std::nullopt;
    }
    // The descriptor is for this process only, not for programs it starts.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return ServiceStatusChannel(fd);
}

ServiceStatusChannel::ServiceStatusChannel(ServiceStatusChannel&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)) {}

ServiceStatusChannel& ServiceStatusChannel::operator=(ServiceStatusChannel&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

ServiceStatusChannel::~ServiceStatusChannel() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

void ServiceStatusChannel::report_running() {
    send_line("RUNNING");
}

void ServiceStatusChannel::report_stop_pending(std::chrono::milliseconds wait_hint) {
    send_line(fmt::format("STOP_PENDING {}", wait_hint.count()));
}

void ServiceStatusChannel::report_stopped(int exit_code) {
    send_line(fmt::format("STOPPED {}", exit_code));
}

// One message per line on a packet socket, so lines from several threads never mix;
// MSG_NOSIGNAL keeps a vanished supervisor from killing the service with SIGPIPE.
void ServiceStatusChannel::send_line(std::string_view line) {
    const std::string message = std::string(line) + "\n";
    while (::send(fd_, message.data(), message.size(), MSG_NOSIGNAL) < 0 && errno == EINTR) {
    }
}

}  // namespace tarvel::platform
