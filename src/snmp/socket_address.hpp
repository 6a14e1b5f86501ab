#pragma once
// The IPv4 socket address of an endpoint, for the sockets of linux/ and windows/: both
// include it after their system's socket headers, which name sockaddr_in, htonl and
// htons alike.
#include "snmp/udp_socket.hpp"

namespace tarvel::snmp {

inline sockaddr_in socket_address(const Endpoint& endpoint) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(endpoint.address);
    address.sin_port = htons(endpoint.port);
    return address;
}

}  // namespace tarvel::snmp
