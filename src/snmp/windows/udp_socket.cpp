// Winsock: the socket is a SOCKET kept in the header's integer.
#include "snmp/udp_socket.hpp"

#include <winsock2.h>
// After winsock2.h, which it needs.
#include <ws2tcpip.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "snmp/socket_address.hpp"

namespace tarvel::snmp {

namespace {

// Windows' control that stops an ICMP "port unreachable" from failing the next
// receive; MinGW's headers do not name it.
constexpr DWORD UDP_CONNRESET = _WSAIOW(IOC_VENDOR, 12);

SOCKET native(std::intptr_t handle) {
    return static_cast<SOCKET>(handle);
}

// Winsock is started once per process and stays for its life.
void start_winsock() {
    static const int started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data);
    }();
    if (started != 0) {
        throw OSError(fmt::format("Cannot start Winsock: error {}", started));
    }
}

}  // namespace

UdpSocket::UdpSocket(std::uint32_t address, std::uint16_t port) {
    start_winsock();
    const Endpoint local{address, port};
    const SOCKET socket = ::socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (socket == INVALID_SOCKET) {
        throw OSError(fmt::format("Cannot open a UDP socket: error {}", WSAGetLastError()));
    }
    handle_ = static_cast<std::intptr_t>(socket);
    // No other process may bind the same port beside it, as Windows otherwise allows.
    BOOL exclusive = TRUE;
    ::setsockopt(socket, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    // A refused datagram to a peer must not fail the next receive.
    BOOL report_reset = FALSE;
    DWORD returned = 0;
    ::WSAIoctl(socket, UDP_CONNRESET, &report_reset, sizeof report_reset, nullptr, 0, &returned,
               nullptr, nullptr);
    u_long non_blocking = 1;
    const sockaddr_in bound = socket_address(local);
    if (::ioctlsocket(socket, FIONBIO, &non_blocking) != 0 ||
        ::bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) {
        const int error = WSAGetLastError();
        ::closesocket(socket);
        handle_ = -1;
        throw OSError(
            fmt::format("Cannot listen on UDP {}: error {}", endpoint_text(local), error));
    }
}

UdpSocket::~UdpSocket() {
    if (handle_ != -1) {
        ::closesocket(native(handle_));
    }
}

std::uint16_t UdpSocket::local_port() const {
    sockaddr_in address{};
    int size = sizeof address;
    ::getsockname(native(handle_), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
}

bool UdpSocket::wait_readable(std::chrono::milliseconds limit) const {
    WSAPOLLFD entry{native(handle_), POLLRDNORM, 0};
    return ::WSAPoll(&entry, 1, static_cast<INT>(limit.count())) > 0;
}

std::optional<Datagram> UdpSocket::receive(std::span<char> buffer) const {
    while (true) {
        sockaddr_in from{};
        int size = sizeof from;
        const int got = ::recvfrom(native(handle_), buffer.data(), static_cast<int>(buffer.size()),
                                   0, reinterpret_cast<sockaddr*>(&from), &size);
        if (got >= 0) {
            return Datagram{static_cast<std::size_t>(got),
                            {ntohl(from.sin_addr.s_addr), ntohs(from.sin_port)}};
        }
        // A datagram larger than the buffer is dropped; nothing valid is ever that large.
        const int error = WSAGetLastError();
        if (error != WSAEMSGSIZE && error != WSAECONNRESET && error != WSAEINTR) {
            return std::nullopt;
        }
    }
}

void UdpSocket::send(std::string_view data, const Endpoint& to) const {
    const sockaddr_in address = socket_address(to);
    ::sendto(native(handle_), data.data(), static_cast<int>(data.size()), 0,
             reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

}  // namespace tarvel::snmp
