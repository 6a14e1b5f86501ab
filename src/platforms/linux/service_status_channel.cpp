#include "platforms/base/service_status_channel.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platforms/linux/os_error.hpp"
#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {

// The supervisor's descriptor, or none when the channel is systemd's notification socket.
struct ServiceStatusChannel::Impl {
    UniqueFd fd;
    bool notify = false;
};

namespace {

bool started_by_systemd() {
    const char* socket = std::getenv("NOTIFY_SOCKET");
    return socket != nullptr && *socket != '\0';
}

}  // namespace

ServiceStatusChannel::ServiceStatusChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::optional<ServiceStatusChannel> ServiceStatusChannel::connect() {
    const char* value = std::getenv(std::string(SERVICE_STATUS_FD_ENV).c_str());
    if (value == nullptr) {
        if (!started_by_systemd()) {
            return std::nullopt;
        }
        ServiceStatusChannel channel(std::make_unique<Impl>(Impl{UniqueFd(), true}));
        channel.notify("STATUS=Starting");
        return channel;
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
    return ServiceStatusChannel(std::make_unique<Impl>(Impl{UniqueFd(fd), false}));
}

ServiceStatusChannel::ServiceStatusChannel(ServiceStatusChannel&& other) noexcept = default;
ServiceStatusChannel& ServiceStatusChannel::operator=(ServiceStatusChannel&& other) noexcept =
    default;
ServiceStatusChannel::~ServiceStatusChannel() = default;

void ServiceStatusChannel::report_running() {
    if (impl_->notify) {
        notify("READY=1\nSTATUS=Running");
        return;
    }
    send_line("RUNNING");
}

void ServiceStatusChannel::report_trouble(std::string_view text) {
    if (impl_->notify) {
        // One line: a line break would start another assignment.
        std::string line(text.empty() ? std::string_view("Running") : text);
        std::replace(line.begin(), line.end(), '\n', ' ');
        notify("STATUS=" + line);
    }
}

// systemd gives the stop its unit's TimeoutStopSec, which the wait hint extends where
// it reaches further.
void ServiceStatusChannel::report_stop_pending(std::chrono::milliseconds wait_hint) {
    if (impl_->notify) {
        notify(fmt::format("STOPPING=1\nSTATUS=Stopping\nEXTEND_TIMEOUT_USEC={}",
                           std::chrono::microseconds(wait_hint).count()));
        return;
    }
    send_line(fmt::format("STOP_PENDING {}", wait_hint.count()));
}

void ServiceStatusChannel::report_stopped(int exit_code) {
    if (impl_->notify) {
        notify(fmt::format("STATUS=Stopped with exit code {}", exit_code));
        return;
    }
    send_line(fmt::format("STOPPED {}", exit_code));
}

// systemd's notification protocol, which systemd keeps stable for services that speak
// it themselves: one datagram of the state's lines to the socket NOTIFY_SOCKET names, a
// path or, after "@", an abstract name. Sent here rather than by libsystemd, which maps
// almost a MiB of libraries into every service for this one message. Keeps
// NOTIFY_SOCKET: the host's threads all report over it. A systemd that has gone away is
// not an error either.
void ServiceStatusChannel::notify(std::string_view state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    sockaddr_un address{};
    const std::size_t length = name == nullptr ? 0 : std::strlen(name);
    if (length == 0 || length >= sizeof address.sun_path) {
        return;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name, length);
    if (address.sun_path[0] == '@') {
        address.sun_path[0] = '\0';
    }
    const UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd) {
        ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&address),
                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    }
}

// One message per line on a packet socket, so lines from several threads never mix;
// MSG_NOSIGNAL keeps a vanished supervisor from killing the service with SIGPIPE.
void ServiceStatusChannel::send_line(std::string_view line) {
    const std::string message = std::string(line) + "\n";
    retry_interrupted(
        [&] { return ::send(impl_->fd.get(), message.data(), message.size(), MSG_NOSIGNAL); });
}

}  // namespace tarvel::platform
