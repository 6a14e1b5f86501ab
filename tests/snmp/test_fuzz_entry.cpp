#include "snmp/fuzz_entry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "snmp/usm.hpp"

namespace tarvel::snmp {
namespace {

// A seed that reaches the command responder: authPriv for the fuzzing engine's user.
std::string seed() {
    const std::string engine_id(FUZZ_ENGINE_ID, sizeof FUZZ_ENGINE_ID - 1);
    const UsmKeys keys = localized_keys(FUZZ_PASSWORD, FUZZ_PASSWORD, engine_id);
    const MessageHeader header{1, 1500, flags::AUTH | flags::PRIV | flags::REPORTABLE,
                               USM_SECURITY_MODEL};
    Pdu bulk{PduType::GetBulk, 3, 0, 40, {{*parse_oid("1.3.6.1"), Value::null()}}};
    return seal_message(header, {engine_id, 1, 1, FUZZ_USER, {}, {}},
                        ScopedPdu{engine_id, {}, bulk}, &keys, 7);
}

// Under the sanitizer build, any read outside the bytes fails this test.
TEST(FuzzEntry, TakesEveryCutAndChangeOfASeed) {
    const std::string message = seed();
    for (std::size_t cut = 0; cut <= message.size(); ++cut) {
        EXPECT_EQ(fuzz_datagram(reinterpret_cast<const std::uint8_t*>(message.data()), cut), 0);
    }
    for (std::size_t i = 0; i < message.size(); ++i) {
        std::string changed = message;
        changed[i] = static_cast<char>(~changed[i]);
        EXPECT_EQ(
            fuzz_datagram(reinterpret_cast<const std::uint8_t*>(changed.data()), changed.size()),
            0);
    }
}

}  // namespace
}  // namespace tarvel::snmp
