#pragma once
// A non-blocking IPv4 UDP socket: the agent's listener and the manager's end.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvel::snmp {

struct Endpoint {
    std::uint32_t address = 0;  // host byte order
    std::uint16_t port = 0;
};

struct Datagram {
    std::size_t size = 0;
    Endpoint source;
};

class UdpSocket {
  public:
    // Bound to the address and port (port 0: any free port). Throws OSError naming
    // the address when the socket cannot be made or bound.
    UdpSocket(std::uint32_t address, std::uint16_t port);
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    std::uint16_t local_port() const;
    // Waits until a datagram can be read or the time has passed; true when one can.
    bool wait_readable(std::chrono::milliseconds limit) const;
    // One datagram into the buffer (cut to its size), or nothing when none is queued.
    std::optional<Datagram> receive(std::span<char> buffer) const;
    // A send that fails (the peer's network gone, a full queue) is dropped, as UDP does.
    void send(std::string_view data, const Endpoint& to) const;

  private:
    // The system's socket: a descriptor on Linux, a SOCKET on Windows; -1 for none.
    std::intptr_t handle_ = -1;
};

std::string endpoint_text(const Endpoint& endpoint);

}  // namespace tarvel::snmp
