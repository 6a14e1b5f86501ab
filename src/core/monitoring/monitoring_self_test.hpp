#pragma once
// The build check of the monitoring machinery of an installed program: on this machine
// alone, without settings, services or outside connections, it proves that secrets
// survive protection, that the SNMPv3 agent starts on loopback and answers an
// authenticated, encrypted GET for a scalar and a client-row object, and that the
// coordinator is part of the build.
#include <filesystem>
#include <string_view>

namespace tarvel::core {

inline constexpr std::string_view SELF_TEST_SNMP_PASSED =
    "SNMPv3 authPriv SHA-256 AES-128 scalar and client row GET passed";
inline constexpr std::string_view SELF_TEST_GET_FAILED = "Packaged encrypted SNMPv3 GET failed.";

// Runs every step and only then writes the report (JSON, two-space indentation).
// Throws with the failing step's message, and writes nothing, when a step fails.
void run_monitoring_self_test(const std::filesystem::path& report);

}  // namespace tarvel::core
