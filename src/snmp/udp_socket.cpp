// What every system shares; the sockets themselves are in linux/ and windows/.
#include "snmp/udp_socket.hpp"

#include <fmt/format.h>

namespace tarvel::snmp {

std::string endpoint_text(const Endpoint& endpoint) {
    const std::uint32_t a = endpoint.address;
    return fmt::format("{}.{}.{}.{}:{}", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF,
                       endpoint.port);
}

}  // namespace tarvel::snmp
