#pragma once
// The machine: its name, hardware address and the key that binds secrets to it.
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
// The bytes of the machine key file ($TARVEL_MACHINE_KEY or
// /etc/brovik-tarvel/machine.key), created with 32 random bytes on first use.
std::string machine_key_bytes();
// The machine identifier that salts the key derivation; empty when missing.
std::string machine_id();

}  // namespace tarvel::platform
