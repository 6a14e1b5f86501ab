// SNMP datagrams as any host on the allow-list could send them: the message and
// ScopedPDU decoders and a whole agent engine must drop or answer, never read outside
// the bytes or loop on a length.
#include <cstddef>
#include <cstdint>

#include "snmp/fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return tarvel::snmp::fuzz_datagram(data, size);
}
