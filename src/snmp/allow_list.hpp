#pragma once
// The IPv4 networks that may query the agent. A datagram from anywhere else is
// dropped before the engine reads a byte of it.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvel::snmp {

// Dotted-quad IPv4 address in host byte order; empty for anything else.
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

struct Ipv4Network {
    std::uint32_t address = 0;  // with the host bits cleared
    std::uint32_t mask = 0;
    bool contains(std::uint32_t host) const { return (host & mask) == address; }
};

class AllowList {
  public:
    // Comma-separated addresses or networks ("a.b.c.d" or "a.b.c.d/len"), trimmed,
    // empty entries ignored, host bits allowed. Throws ValueError naming the entry
    // that is neither.
    static AllowList parse(std::string_view text);
    bool allows(std::uint32_t host) const;

  private:
    std::vector<Ipv4Network> networks_;
};

}  // namespace tarvel::snmp
