/*
 * Finds free loopback ports by binding to port 0 and asking the system which one it chose.
 * ReservedPort keeps its socket open and so holds the port until it is destroyed; the unused_
 * functions close theirs and return just the number.
 */
#include "support/reserved_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

namespace tarvel::test {

ReservedPort::ReservedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // Zeroed, so the port asked for is 0, which lets the system choose; getsockname then fills in
    // the real one.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // Saved before close, which may change errno.
        const std::string reason = std::strerror(errno);
        if (fd_ >= 0) {
            ::close(fd_);
        }
        throw std::runtime_error("cannot bind a loopback port: " + reason);
    }
    port_ = ntohs(address.sin_port);
    // Above the standard descriptors and the one a server inherits it as (3), so that
    // handing it over is always a real dup2, which clears close-on-exec.
    const int high = ::fcntl(fd_, F_DUPFD_CLOEXEC, 10);
    ::close(fd_);
    // The duplicate refers to the same bound socket, so closing the first descriptor does not give
    // up the port.
    fd_ = high;
    if (fd_ < 0) {
        throw std::runtime_error(std::string("cannot keep a loopback port: ") +
                                 std::strerror(errno));
    }
}

ReservedPort::~ReservedPort() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

ReservedPort::ReservedPort(ReservedPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(other.port_) {}

ReservedPort& ReservedPort::operator=(ReservedPort&& other) noexcept {
    // The old descriptor passes to other and is closed by its destructor. Assigning an object to
    // itself changes nothing.
    std::swap(fd_, other.fd_);
    std::swap(port_, other.port_);
    return *this;
}

namespace {

std::uint16_t unused_port(int type, const char* what) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The && chain stops at the first failure, so bind is not called with a bad descriptor.
    const bool bound = fd >= 0 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    // Closed on success too, so that the caller can bind the port itself.
    if (fd >= 0) {
        ::close(fd);
    }
    if (!bound) {
        throw std::runtime_error(std::string("cannot bind a loopback ") + what + " port");
    }
    // The port is stored in network byte order: the bytes 0x1F 0x90 are port 8080.
    return ntohs(address.sin_port);
}

}  // namespace

std::uint16_t unused_udp_port() {
    // TCP and UDP ports are separate, so a number found free for one says nothing about the other.
    return unused_port(SOCK_DGRAM, "UDP");
}

std::uint16_t unused_tcp_port() {
    return unused_port(SOCK_STREAM, "TCP");
}

}  // namespace tarvel::test
