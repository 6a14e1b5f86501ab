#pragma once
// The subset of ASN.1 BER that SNMP uses: single-byte tags, definite lengths, integers,
// octet strings and object identifiers. The reader never trusts a length: each one is
// checked against what is left of its enclosing value, and nothing is allocated from a
// length field beyond the bytes actually present.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace tarvel::snmp {

// Malformed or truncated BER, or a value outside what SNMP allows.
TARVEL_DEFINE_ERROR(BerError, Error);

using Oid = std::vector<std::uint32_t>;

// Longest object identifier accepted or produced (RFC 3416 allows 128 sub-identifiers).
inline constexpr std::size_t MAX_OID_LENGTH = 128;

namespace tag {
inline constexpr std::uint8_t INTEGER = 0x02;
inline constexpr std::uint8_t OCTET_STRING = 0x04;
inline constexpr std::uint8_t NULL_VALUE = 0x05;
inline constexpr std::uint8_t OBJECT_IDENTIFIER = 0x06;
inline constexpr std::uint8_t SEQUENCE = 0x30;
inline constexpr std::uint8_t COUNTER32 = 0x41;
inline constexpr std::uint8_t GAUGE32 = 0x42;
inline constexpr std::uint8_t COUNTER64 = 0x46;
inline constexpr std::uint8_t NO_SUCH_OBJECT = 0x80;
inline constexpr std::uint8_t NO_SUCH_INSTANCE = 0x81;
inline constexpr std::uint8_t END_OF_MIB_VIEW = 0x82;
}  // namespace tag

// Dotted numeric form; leading and trailing dots are ignored. Empty when the text is
// not such a form, has a component above 4294967295 or more than MAX_OID_LENGTH.
std::optional<Oid> parse_oid(std::string_view text);
std::string oid_text(const Oid& oid);
bool oid_starts_with(const Oid& oid, const Oid& prefix);

// Encoding: contents, and a whole tag-length-value.
std::string integer_content(std::int64_t value);
std::string unsigned_content(std::uint64_t value);
// Throws BerError for fewer than two sub-identifiers or a first pair BER cannot carry.
std::string oid_content(const Oid& oid);
void append_tlv(std::string& out, std::uint8_t tag, std::string_view content);
std::string tlv(std::uint8_t tag, std::string_view content);
// Bytes of tag and length in front of a content of this size.
std::size_t header_size(std::size_t content_size);

// Decoding of contents; each throws BerError when the content is not of the kind.
std::int64_t decode_integer(std::string_view content);
// An unsigned value of up to 64 bits (Counter32, Gauge32, Counter64 contents).
std::uint64_t decode_unsigned(std::string_view content);
Oid decode_oid(std::string_view content);

struct Tlv {
    std::uint8_t tag = 0;
    std::string_view content;  // a view into the decoded bytes
    std::string_view whole;    // tag, length and content
};

// Reads consecutive values from a byte range; every content is a view into that range.
class BerReader {
  public:
    explicit BerReader(std::string_view data) : data_(data) {}
    bool at_end() const { return position_ == data_.size(); }
    // The next value of any tag.
    Tlv read();
    // The next value's content; throws BerError when it has another tag.
    std::string_view read(std::uint8_t expected);
    std::int64_t read_integer();
    // An INTEGER that must lie within [low, high].
    std::int64_t read_integer(std::int64_t low, std::int64_t high);
    std::string_view read_octets();
    Oid read_oid();
    // A reader over the content of the next value of that constructed tag.
    BerReader read_sequence(std::uint8_t expected = tag::SEQUENCE);

  private:
    std::string_view data_;
    std::size_t position_ = 0;
};

}  // namespace tarvel::snmp
