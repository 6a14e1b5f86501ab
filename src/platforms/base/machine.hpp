#pragma once
// The machine: its system, name and hardware address.
#include <cstdint>
#include <optional>
#include <string>

namespace tarvel::platform {

// The operating system's name: "linux", "macos", "windows" or "unknown".
std::string os_name();
std::string host_name();
// The 48-bit address of the non-loopback interface with the lowest index and a
// non-zero address; none when there is no such interface.
std::optional<std::uint64_t> hardware_node();

}  // namespace tarvel::platform
