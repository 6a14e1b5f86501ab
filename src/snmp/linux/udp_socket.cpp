// POSIX sockets: the socket is a descriptor.
#include "snmp/udp_socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/error.hpp"
#include "snmp/socket_address.hpp"

namespace tarvel::snmp {

UdpSocket::UdpSocket(std::uint32_t address, std::uint16_t port) {
    const Endpoint local{address, port};
    // Non-blocking mode is what lets receive return nothing on an empty queue instead of hanging.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw OSError(fmt::format("Cannot open a UDP socket: {}", std::strerror(errno)));
    }
    const sockaddr_in bound = socket_address(local);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        // The destructor does not run when a constructor throws, so the descriptor is closed here;
        // errno is saved first because close may change it.
        const int error = errno;
        ::close(fd);
        throw OSError(
            fmt::format("Cannot listen on UDP {}: {}", endpoint_text(local), std::strerror(error)));
    }
    handle_ = fd;
}

UdpSocket::~UdpSocket() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

// Asks the system rather than keeping the constructor's argument, since port 0 is replaced by a
// real port at bind.
std::uint16_t UdpSocket::local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    ::getsockname(static_cast<int>(handle_), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

bool UdpSocket::wait_readable(std::chrono::milliseconds limit) const {
    pollfd entry{static_cast<int>(handle_), POLLIN, 0};
    // poll gives 0 on timeout and -1 on an error, an interrupting signal included. Both become
    // false, so false can come before the limit has passed.
    return ::poll(&entry, 1, static_cast<int>(limit.count())) > 0;
}

std::optional<Datagram> UdpSocket::receive(std::span<char> buffer) const {
    while (true) {
        sockaddr_in from{};
        socklen_t size = sizeof from;
        // MSG_TRUNC makes the result the datagram's real length: 2000 bytes arriving for a
        // 1500-byte buffer give 2000, which the size check below then drops.
        const ssize_t got = ::recvfrom(static_cast<int>(handle_), buffer.data(), buffer.size(),
                                       MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &size);
        if (got >= 0) {
            // A datagram larger than the buffer was cut; nothing valid is ever that large.
            if (static_cast<std::size_t>(got) > buffer.size()) {
                continue;
            }
            // The source is turned into host byte order, as Endpoint requires, so it can go
            // straight back into send.
            return Datagram{static_cast<std::size_t>(got),
                            {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
        }
        // Neither a signal nor a refusal reported for an earlier send means that the queue is
        // empty, so both retry. Any other error, such as EAGAIN on an empty queue, ends the call.
        if (errno != EINTR && errno != ECONNREFUSED) {
            return std::nullopt;
        }
    }
}

void UdpSocket::send(std::string_view data, const Endpoint& to) const {
    const sockaddr_in address = socket_address(to);
    ::sendto(static_cast<int>(handle_), data.data(), data.size(), 0,
             reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace tarvel::snmp
