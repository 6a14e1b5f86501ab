/*
 * Converts between C++ values and BER bytes. The content functions produce bare contents, which
 * append_tlv and tlv wrap in tag and length; in the other direction BerReader cuts a byte range
 * into values and the decode functions interpret their contents. A nested value is read by a new
 * reader over the outer content, so an inner read cannot run past the border of the value around
 * it. Malformed BER raises BerError, while parse_oid returns empty for bad text.
 */
#include "snmp/ber.hpp"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>
#include <limits>

namespace tarvel::snmp {

namespace {

// Four length bytes already reach beyond any UDP datagram.
constexpr std::size_t MAX_LENGTH_BYTES = 4;

std::uint8_t byte_at(std::string_view data, std::size_t index) {
    return static_cast<std::uint8_t>(data[index]);
}

// Short form below 128, otherwise a byte with the top bit set and the number of length bytes, then
// the length in big-endian order: 300 becomes 82 01 2C. header_size must count the same bytes.
void append_length(std::string& out, std::size_t length) {
    if (length < 0x80) {
        out += static_cast<char>(length);
        return;
    }
    std::string bytes;
    for (std::size_t rest = length; rest != 0; rest >>= 8) {
        bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
    }
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
}

void append_base128(std::string& out, std::uint32_t value) {
    // 32 bits split into groups of seven need at most five.
    char groups[5];
    int count = 0;
    do {
        groups[count++] = static_cast<char>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    // The groups were collected lowest first and go out highest first, with the top bit on all but
    // the last. 300 gives the groups 2C and 02 and is written as 82 2C.
    while (count > 1) {
        out += static_cast<char>(groups[--count] | 0x80);
    }
    out += groups[0];
}

}  // namespace

std::optional<Oid> parse_oid(std::string_view text) {
    while (!text.empty() && text.front() == '.') {
        text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == '.') {
        text.remove_suffix(1);
    }
    if (text.empty()) {
        return std::nullopt;
    }
    Oid oid;
    while (true) {
        const auto dot = text.find('.');
        const std::string_view part = text.substr(0, dot);
        std::uint32_t value = 0;
        const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
        // An empty part, as in "1..3", fails here. The length is tested before the push, so a
        // 129th component is refused.
        if (part.empty() || ec != std::errc() || end != part.data() + part.size() ||
            oid.size() == MAX_OID_LENGTH) {
            return std::nullopt;
        }
        oid.push_back(value);
        if (dot == std::string_view::npos) {
            return oid;
        }
        text.remove_prefix(dot + 1);
    }
}

std::string oid_text(const Oid& oid) {
    return fmt::format("{}", fmt::join(oid, "."));
}

bool oid_starts_with(const Oid& oid, const Oid& prefix) {
    // The size test has to come first, because std::equal reads as many elements of oid as prefix
    // has. An identifier counts as starting with itself.
    return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

std::string integer_content(std::int64_t value) {
    std::string out;
    // Big-endian two's complement, without the leading bytes that only repeat the sign.
    for (int shift = 56; shift >= 0; shift -= 8) {
        out += static_cast<char>((static_cast<std::uint64_t>(value) >> shift) & 0xFF);
    }
    std::size_t start = 0;
    // A leading byte goes only if the next one carries the same sign bit, and the last byte always
    // stays. So 128 is 00 80, -129 is FF 7F, and 0 is a single 00.
    while (start + 1 < out.size()) {
        const auto first = byte_at(out, start);
        const auto next = byte_at(out, start + 1);
        if ((first == 0x00 && (next & 0x80) == 0) || (first == 0xFF && (next & 0x80) != 0)) {
            ++start;
        } else {
            break;
        }
    }
    return out.substr(start);
}

std::string unsigned_content(std::uint64_t value) {
    std::string out;
    for (int shift = 56; shift >= 0; shift -= 8) {
        out += static_cast<char>((value >> shift) & 0xFF);
    }
    std::size_t start = 0;
    while (start + 1 < out.size() && byte_at(out, start) == 0) {
        ++start;
    }
    out = out.substr(start);
    // A set top bit would read as a minus sign, so a zero byte goes in front: 200 becomes 00 C8. A
    // full 64-bit value can therefore take nine bytes.
    if ((byte_at(out, 0) & 0x80) != 0) {
        out.insert(out.begin(), '\0');
    }
    return out;
}

std::string oid_content(const Oid& oid) {
    // The first two components share one sub-identifier, first * 40 + second. The second must stay
    // below 40 under roots 0 and 1, or decode_oid could not split the pair again; the upper bound
    // keeps 2 * 40 + second within 32 bits.
    if (oid.size() < 2 || oid.size() > MAX_OID_LENGTH || oid[0] > 2 ||
        (oid[0] < 2 && oid[1] >= 40) || oid[1] > std::numeric_limits<std::uint32_t>::max() - 80) {
        throw BerError(fmt::format("Object identifier {} cannot be encoded", oid_text(oid)));
    }
    std::string out;
    append_base128(out, oid[0] * 40 + oid[1]);
    for (std::size_t i = 2; i < oid.size(); ++i) {
        append_base128(out, oid[i]);
    }
    return out;
}

void append_tlv(std::string& out, std::uint8_t tag, std::string_view content) {
    out += static_cast<char>(tag);
    append_length(out, content.size());
    out += content;
}

std::string tlv(std::uint8_t tag, std::string_view content) {
    std::string out;
    out.reserve(header_size(content.size()) + content.size());
    append_tlv(out, tag, content);
    return out;
}

// Must agree with append_length, since encode_message and varbind_size compute positions and sizes
// from it without looking at the bytes.
std::size_t header_size(std::size_t content_size) {
    std::size_t length_bytes = 0;
    for (std::size_t rest = content_size; rest != 0; rest >>= 8) {
        ++length_bytes;
    }
    return content_size < 0x80 ? 2 : 2 + length_bytes;
}

std::int64_t decode_integer(std::string_view content) {
    if (content.empty() || content.size() > 8) {
        throw BerError("INTEGER of an unsupported size");
    }
    // Starting from all ones extends the sign of a negative value shorter than eight bytes: FF 7F
    // shifts in to give -129.
    std::uint64_t value = (byte_at(content, 0) & 0x80) != 0 ? ~std::uint64_t{0} : 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        value = (value << 8) | byte_at(content, i);
    }
    return static_cast<std::int64_t>(value);
}

std::uint64_t decode_unsigned(std::string_view content) {
    // A leading zero byte is what keeps a value with its top bit set from reading as
    // negative.
    const bool padded = content.size() > 1 && byte_at(content, 0) == 0;
    // Dropping the padding first lets a nine-byte content with a leading zero pass the limit of
    // eight. A lone 00 is not padding and decodes as 0.
    if (padded) {
        content.remove_prefix(1);
    }
    if (content.empty() || content.size() > 8) {
        throw BerError("Unsigned value of an unsupported size");
    }
    if (!padded && (byte_at(content, 0) & 0x80) != 0) {
        throw BerError("Negative unsigned value");
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < content.size(); ++i) {
        value = (value << 8) | byte_at(content, i);
    }
    return value;
}

Oid decode_oid(std::string_view content) {
    if (content.empty()) {
        throw BerError("Empty OBJECT IDENTIFIER");
    }
    Oid oid;
    std::uint64_t value = 0;
    bool pending = false;
    for (std::size_t i = 0; i < content.size(); ++i) {
        const auto b = byte_at(content, i);
        if (!pending && b == 0x80) {
            throw BerError("Sub-identifier with a leading zero group");
        }
        value = (value << 7) | (b & 0x7F);
        // Checked after each group, so value is below 2^32 before the next shift and cannot
        // overflow its 64 bits, however long the run of continuation bytes.
        if (value > std::numeric_limits<std::uint32_t>::max()) {
            throw BerError("Sub-identifier above 4294967295");
        }
        pending = (b & 0x80) != 0;
        if (pending) {
            continue;
        }
        if (oid.empty()) {
            // Undoes the packing of oid_content. 2B is 43 and gives 1.3; from 80 on the root is
            // always 2, so 88 37, which is 1079, gives 2.999.
            const auto first = value < 80 ? value / 40 : 2;
            oid.push_back(static_cast<std::uint32_t>(first));
            oid.push_back(static_cast<std::uint32_t>(value - first * 40));
        } else {
            oid.push_back(static_cast<std::uint32_t>(value));
        }
        if (oid.size() > MAX_OID_LENGTH) {
            throw BerError("OBJECT IDENTIFIER too long");
        }
        value = 0;
    }
    if (pending) {
        throw BerError("Truncated sub-identifier");
    }
    return oid;
}

Tlv BerReader::read() {
    // A value needs at least a tag byte and one length byte. position_ moves only after all checks
    // have passed, so a read that throws leaves the reader where it was.
    const std::size_t left = data_.size() - position_;
    if (left < 2) {
        throw BerError("Truncated value");
    }
    const auto tag = byte_at(data_, position_);
    if ((tag & 0x1F) == 0x1F) {
        throw BerError("Multi-byte tags are not used by SNMP");
    }
    std::size_t at = position_ + 1;
    std::size_t length = byte_at(data_, at++);
    // The low seven bits count the length bytes that follow: 82 01 2C has two and means 300. A
    // count of zero would be the indefinite form.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > MAX_LENGTH_BYTES) {
            throw BerError("Indefinite or oversized length");
        }
        if (data_.size() - at < count) {
            throw BerError("Truncated length");
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | byte_at(data_, at++);
        }
    }
    // Compared with what is left instead of adding length to at, so a huge length cannot wrap
    // around. at never exceeds the size here, which keeps the subtraction from going below zero.
    if (length > data_.size() - at) {
        throw BerError("Length beyond the enclosing value");
    }
    const std::size_t start = position_;
    position_ = at + length;
    return {tag, data_.substr(at, length), data_.substr(start, position_ - start)};
}

std::string_view BerReader::read(std::uint8_t expected) {
    // The value is consumed before its tag is compared, so after a mismatch the reader already
    // stands behind it.
    const Tlv value = read();
    if (value.tag != expected) {
        throw BerError(fmt::format("Expected tag 0x{:02x}, found 0x{:02x}", expected, value.tag));
    }
    return value.content;
}

std::int64_t BerReader::read_integer() {
    return decode_integer(read(tag::INTEGER));
}

std::int64_t BerReader::read_integer(std::int64_t low, std::int64_t high) {
    const auto value = read_integer();
    if (value < low || value > high) {
        throw BerError(fmt::format("INTEGER {} outside {}..{}", value, low, high));
    }
    return value;
}

std::string_view BerReader::read_octets() {
    return read(tag::OCTET_STRING);
}

Oid BerReader::read_oid() {
    return decode_oid(read(tag::OBJECT_IDENTIFIER));
}

BerReader BerReader::read_sequence(std::uint8_t expected) {
    // This reader moves past the whole nested value at once; the returned one sees only its
    // content.
    return BerReader(read(expected));
}

}  // namespace tarvel::snmp
