/*
 * Checks the BER encoding of integers, object identifiers and length fields against exact bytes,
 * and reads the results back. Malformed input has to end in a BerError, whereas parse_oid reports
 * bad text through an empty result.
 */
#include "snmp/ber.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::snmp {
namespace {

// Takes numbers so that zero bytes are kept; a string built from a plain literal would end at the
// first one.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) {
        out += static_cast<char>(v);
    }
    return out;
}

TEST(Oid, ParsesDottedFormsAndRefusesOthers) {
    EXPECT_EQ(parse_oid("1.3.6.1.3.424242.122"), (Oid{1, 3, 6, 1, 3, 424242, 122}));
    // One dot before and one after the number are accepted, and 4294967295 is the largest arc;
    // 4294967296 is refused below.
    EXPECT_EQ(parse_oid(".1.3.6.1.4294967295."), (Oid{1, 3, 6, 1, 4294967295u}));
    for (const char* bad : {"", ".", "1..3", "1.3.x", "1.3.4294967296", "1.-3", " 1.3", "1.3 "}) {
        EXPECT_FALSE(parse_oid(bad)) << bad;
    }
    // Starts with one arc and adds MAX_OID_LENGTH - 1 more, which reaches the limit exactly.
    std::string longest = "1";
    for (std::size_t i = 1; i < MAX_OID_LENGTH; ++i) {
        longest += ".1";
    }
    EXPECT_TRUE(parse_oid(longest));
    EXPECT_FALSE(parse_oid(longest + ".1"));
    EXPECT_EQ(oid_text({1, 3, 6, 1}), "1.3.6.1");
}

TEST(Ber, IntegersRoundTripInTheirShortestForm) {
    struct Case {
        std::int64_t value;
        std::string content;
    };
    // The top bit of the first byte is the sign. 128 therefore needs a leading 00, because 80
    // alone reads as -128, and -129 no longer fits in one byte.
    const Case cases[] = {{0, bytes({0})},
                          {127, bytes({0x7F})},
                          {128, bytes({0x00, 0x80})},
                          {-1, bytes({0xFF})},
                          {-128, bytes({0x80})},
                          {-129, bytes({0xFF, 0x7F})},
                          {2147483647, bytes({0x7F, 0xFF, 0xFF, 0xFF})}};
    for (const auto& c : cases) {
        EXPECT_EQ(integer_content(c.value), c.content) << c.value;
        EXPECT_EQ(decode_integer(c.content), c.value) << c.value;
    }
    EXPECT_EQ(unsigned_content(4294967295u), bytes({0x00, 0xFF, 0xFF, 0xFF, 0xFF}));
    EXPECT_EQ(decode_unsigned(unsigned_content(UINT64_MAX)), UINT64_MAX);
}

TEST(Ber, ObjectIdentifiersRoundTrip) {
    const Oid oid{1, 3, 6, 1, 3, 424242, 122, 4294967295u};
    EXPECT_EQ(decode_oid(oid_content(oid)), oid);
    // The first two arcs share one number: 1 * 40 + 3 = 43, which is 0x2B.
    EXPECT_EQ(oid_content({1, 3, 6, 1}), bytes({0x2B, 0x06, 0x01}));
    // Seven bits per byte: 8 * 128 + 55 = 1079, and 1079 - 80 gives the arcs 2 and 999.
    EXPECT_EQ(decode_oid(bytes({0x88, 0x37})), (Oid{2, 999}));
    EXPECT_THROW(oid_content({1}), BerError);
    // Under a first arc of 1 the second must stay below 40: 1 * 40 + 40 = 80 would read back as
    // 2.0.
    EXPECT_THROW(oid_content({1, 40}), BerError);
}

TEST(Ber, LongLengthsAreWrittenAndRead) {
    const std::string content(300, 'x');
    const std::string encoded = tlv(tag::OCTET_STRING, content);
    // 300 is 0x012C. 0x82 announces two length bytes, so the header takes 1 + 1 + 2 = 4 bytes.
    EXPECT_EQ(encoded.substr(0, 4), bytes({0x04, 0x82, 0x01, 0x2C}));
    EXPECT_EQ(header_size(content.size()), 4u);
    BerReader reader(encoded);
    EXPECT_EQ(reader.read_octets(), content);
    EXPECT_TRUE(reader.at_end());
}

TEST(Ber, HostileEncodingsAreRefused) {
    const std::string cases[] = {
        bytes({0x04}),                                     // no length
        bytes({0x04, 0x05, 'a'}),                          // content beyond the data
        bytes({0x04, 0x80, 'a', 0, 0}),                    // indefinite length
        bytes({0x04, 0x85, 1, 0, 0, 0, 0}),                // five length bytes
        bytes({0x04, 0x84, 0xFF, 0xFF, 0xFF, 0xFF, 'a'}),  // a length far beyond the data
        bytes({0x1F, 0x01, 0x00}),                         // multi-byte tag
        bytes({0x30, 0x03, 0x04, 0x05, 'a'}),              // inner length beyond its sequence
    };
    for (const auto& data : cases) {
        BerReader reader(data);
        // Reads two levels, because the last case passes the outer read: its three bytes are all
        // there, but the inner header claims five bytes of content where one is left.
        EXPECT_THROW(
            {
                const Tlv outer = reader.read();
                BerReader inner(outer.content);
                inner.read();
            },
            BerError)
            << testing::PrintToString(data);
    }
    EXPECT_THROW(decode_integer(""), BerError);
    // Nine bytes are more than a 64-bit integer holds.
    EXPECT_THROW(decode_integer(std::string(9, '\x01')), BerError);
    EXPECT_THROW(decode_unsigned(bytes({0x80})), BerError);
    EXPECT_THROW(decode_oid(bytes({0x2B, 0x90, 0x80, 0x80, 0x80, 0x00})), BerError);  // > 2^32
    EXPECT_THROW(decode_oid(bytes({0x2B, 0x86})), BerError);                          // truncated
    EXPECT_THROW(decode_oid(bytes({0x2B, 0x80, 0x01})), BerError);                    // padded
    // The first byte gives two arcs, so this many bytes make one arc more than the limit.
    EXPECT_THROW(decode_oid(std::string(MAX_OID_LENGTH, '\x01')), BerError);          // too long
}

}  // namespace
}  // namespace tarvel::snmp
