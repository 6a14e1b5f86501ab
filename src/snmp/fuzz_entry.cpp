/*
 * Feeds one input to the ScopedPDU decoder directly, then to an agent engine that lives across
 * calls.
 */
#include "snmp/fuzz_entry.hpp"

#include <string_view>

#include "snmp/agent_engine.hpp"

namespace tarvel::snmp {

int fuzz_datagram(const std::uint8_t* data, std::size_t size) {
    // Made once: key localisation hashes a megabyte per password.
    static const MibTable table = [] {
        MibTable made(*parse_oid(DEFAULT_OID_ROOT));
        made.update({{"version", std::string("fuzz")}}, {{1, {}}, {2, {}}});
        return made;
    }();
    // The engine refers to table without owning it, so both are static. The length leaves out the
    // literal's closing null byte.
    static AgentEngine engine(std::string(FUZZ_ENGINE_ID, sizeof FUZZ_ENGINE_ID - 1), 1,
                              UsmUser{FUZZ_USER, FUZZ_PASSWORD, FUZZ_PASSWORD}, table);
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    try {
        // Malformed bytes are expected to raise BerError; other exceptions leave the function.
        decode_scoped_pdu(bytes);
    } catch (const BerError&) {
    }
    engine.handle(bytes, 1);
    return 0;
}

}  // namespace tarvel::snmp
