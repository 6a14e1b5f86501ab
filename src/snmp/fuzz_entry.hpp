#pragma once
// The decoder's entry point for coverage-guided fuzzing: LLVMFuzzerTestOneInput can
// hand its bytes straight to it.
#include <cstddef>
#include <cstdint>

namespace tarvel::snmp {

// Runs one untrusted datagram through everything that reads outside input: the
// message and ScopedPDU decoders, and an agent engine with a fixed engine identifier
// and user, so that inputs can reach past each check. Always returns 0.
int fuzz_datagram(const std::uint8_t* data, std::size_t size);

// The engine identifier and user of that engine, for building seeds that get past
// discovery.
inline constexpr char FUZZ_ENGINE_ID[] =
    "\x80\x06\x79\x32\x05"
    "fuzzfuzz";
inline constexpr char FUZZ_USER[] = "tarvel-monitor";
inline constexpr char FUZZ_PASSWORD[] = "fuzz-password";

}  // namespace tarvel::snmp
