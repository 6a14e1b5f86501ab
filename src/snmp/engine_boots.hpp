#pragma once
// snmpEngineBoots across starts. The count lives in a file in the owner's data folder
// and grows at every start, so that a message captured before a restart never falls
// inside a later time window.
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tarvel::snmp {

// Its name in the data folder of the service that runs the agent.
inline constexpr std::string_view ENGINE_BOOTS_FILE = "snmp-engine-boots";

// Reads the count (0 when the file is missing), writes it increased by one and
// returns the new count; it stops at 2147483647, where RFC 3414 latches it. Throws
// ValueError when the file holds anything but a count, OSError when it cannot be
// written.
std::uint32_t next_engine_boots(const std::filesystem::path& file);

}  // namespace tarvel::snmp
