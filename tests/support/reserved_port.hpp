#pragma once
// Loopback ports for the test peers.
#include <cstdint>

namespace tarvel::test {

// A TCP port on 127.0.0.1 that the system chose and this object holds: bound, not
// listening, so a client that connects is refused and no other process can take the
// port. A test server started on it (SmtpServer) takes the socket over, which makes
// "the server comes up later on the same port" free of races.
class ReservedPort {
  public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(ReservedPort&& other) noexcept;
    ReservedPort& operator=(ReservedPort&& other) noexcept;
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    int port() const { return port_; }
    // The bound socket, for a server process to inherit.
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
    int port_ = 0;
};

// A UDP port on 127.0.0.1 that was free a moment ago, for a peer that must be told its
// port before it binds it (the SNMP agents): another process may take the port first.
std::uint16_t unused_udp_port();
// The same for a TCP listener told its port in its settings (the metrics endpoint, a
// Prometheus server).
std::uint16_t unused_tcp_port();

}  // namespace tarvel::test
