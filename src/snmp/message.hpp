#pragma once
// SNMPv3 messages (RFC 3412) with user-based security parameters (RFC 3414) and the
// PDUs of RFC 3416. Decoding follows a fixed schema, so nesting never goes deeper
// than that schema; a variable's value is kept as its raw tag and content and is not
// parsed further.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/ber.hpp"

namespace tarvel::snmp {

// A variable's value: its BER tag and content bytes.
struct Value {
    std::uint8_t tag = tag::NULL_VALUE;
    std::string content;

    static Value null() { return {}; }
    static Value integer(std::int32_t value) { return {tag::INTEGER, integer_content(value)}; }
    static Value octets(std::string_view bytes) { return {tag::OCTET_STRING, std::string(bytes)}; }
    static Value counter32(std::uint32_t value) {
        return {tag::COUNTER32, unsigned_content(value)};
    }
    static Value gauge32(std::uint32_t value) { return {tag::GAUGE32, unsigned_content(value)}; }
    static Value counter64(std::uint64_t value) {
        return {tag::COUNTER64, unsigned_content(value)};
    }
    static Value exception(std::uint8_t exception_tag) { return {exception_tag, {}}; }

    bool operator==(const Value&) const = default;
};

struct VarBind {
    Oid name;
    Value value;
};

enum class PduType : std::uint8_t {
    Get = 0xA0,
    GetNext = 0xA1,
    Response = 0xA2,
    Set = 0xA3,
    GetBulk = 0xA5,
    Inform = 0xA6,
    Trap = 0xA7,
    Report = 0xA8,
};

// error-status values of RFC 3416 that this engine sends.
enum class ErrorStatus : std::int32_t {
    NoError = 0,
    TooBig = 1,
    AuthorizationError = 16,
};

struct Pdu {
    PduType type = PduType::Get;
    std::int32_t request_id = 0;
    // error-status and error-index; non-repeaters and max-repetitions in a GetBulk.
    std::int32_t error_status = 0;
    std::int32_t error_index = 0;
    std::vector<VarBind> varbinds;
};

struct ScopedPdu {
    std::string context_engine_id;
    std::string context_name;
    Pdu pdu;
};

namespace flags {
inline constexpr std::uint8_t AUTH = 0x01;
inline constexpr std::uint8_t PRIV = 0x02;
inline constexpr std::uint8_t REPORTABLE = 0x04;
}  // namespace flags

inline constexpr std::int64_t MAX_INT32 = 2147483647;
inline constexpr std::int32_t USM_SECURITY_MODEL = 3;

struct UsmParameters {
    std::string engine_id;
    std::uint32_t engine_boots = 0;
    std::uint32_t engine_time = 0;
    std::string user_name;
    std::string auth_params;
    std::string priv_params;
};

struct MessageHeader {
    std::int32_t msg_id = 0;
    std::int32_t max_size = 0;
    std::uint8_t flags = 0;
    std::int32_t security_model = USM_SECURITY_MODEL;
};

// A decoded message whose views point into the datagram it came from.
struct IncomingMessage {
    MessageHeader header;
    UsmParameters usm;
    // The content of msgData: a plaintext ScopedPDU's whole encoding, or the encrypted
    // bytes when `encrypted`.
    std::string_view data;
    bool encrypted = false;
    // Where msgAuthenticationParameters' content starts within the datagram.
    std::size_t auth_offset = 0;
};

// Throws BerError for anything that is not an SNMPv3 message of this shape; a message
// of another version or security model decodes as far as its header.
IncomingMessage decode_message(std::string_view datagram);
// Throws BerError; bytes after the ScopedPDU (a cipher's padding) are ignored.
ScopedPdu decode_scoped_pdu(std::string_view bytes);

std::string encode_scoped_pdu(const ScopedPdu& scoped);
// The whole message around msgData (a TLV: a ScopedPDU or an OCTET STRING of
// ciphertext). `auth_offset` receives where msgAuthenticationParameters' content lies.
std::string encode_message(const MessageHeader& header, const UsmParameters& usm,
                           std::string_view msg_data, std::size_t& auth_offset);
// The encoded size of one variable binding.
std::size_t varbind_size(const VarBind& varbind);

}  // namespace tarvel::snmp
