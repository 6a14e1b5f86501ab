/*
 * Checks the key derivation, digest and encryption of SNMPv3's user-based security model. Fixed
 * vectors pin the path from password to key to localised key, and a round trip seals a message,
 * decodes it, checks its digest and only then decrypts it.
 */
#include "snmp/usm.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarvel::snmp {
namespace {

// Going through unsigned char keeps bytes from 0x80 up positive, so each byte gives exactly two
// digits, such as ab for 0xab.
std::string hex(std::string_view data) {
    std::string out;
    for (const unsigned char c : data) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

// Twelve bytes: eleven NULs and a 2. The length is given explicitly because a plain literal would
// end at its first NUL.
const std::string ENGINE_ID = std::string(11, '\0') + "\x02";

// The "maplesyrup" example of RFC 3414 A.3 with SHA-256, as RFC 7860 gives it.
TEST(Usm, KeyLocalisationFollowsTheRfcExample) {
    const std::string ku = password_to_key("maplesyrup");
    EXPECT_EQ(hex(ku), "ab51014d1e077f6017df2b12bee5f5aa72993177e9bb569c4dff5a4ca0b4afac");
    EXPECT_EQ(hex(localize_key(ku, ENGINE_ID)),
              "8982e0e549e866db361a6b625d84cccc11162d453ee8ce3a6445c2d6776f0f8b");
    // With the same password for both keys, the privacy key must equal the first 16 of the 32
    // bytes of the authentication key.
    const UsmKeys keys = localized_keys("maplesyrup", "maplesyrup", ENGINE_ID);
    EXPECT_EQ(keys.auth.size(), 32u);
    EXPECT_EQ(keys.priv, keys.auth.substr(0, 16));
    EXPECT_EQ(hex(auth_digest(keys.auth, "message")),
              "98368b5b164d2086a37cad2e48753e37fe7a164739f049fe");
}

TEST(Usm, AnEmptyPasswordMakesNoKey) {
    EXPECT_THROW(password_to_key(""), ValueError);
}

TEST(Usm, SealedMessagesAuthenticateAndDecrypt) {
    const UsmKeys keys = localized_keys("authpass1", "privpass1", ENGINE_ID);
    const MessageHeader header{7, 1500, flags::AUTH | flags::PRIV | flags::REPORTABLE,
                               USM_SECURITY_MODEL};
    const ScopedPdu scoped{ENGINE_ID, {}, Pdu{PduType::Get, 42, 0, 0, {{{1, 3, 6, 1}, {}}}}};
    const UsmParameters usm{ENGINE_ID, 3, 1000, "user", {}, {}};
    const std::string message = seal_message(header, usm, scoped, &keys, 0x0102030405060708);

    const IncomingMessage in = decode_message(message);
    EXPECT_EQ(in.header.msg_id, 7);
    EXPECT_EQ(in.usm.user_name, "user");
    // The salt passed to seal_message travels as eight bytes, highest first.
    EXPECT_EQ(in.usm.priv_params, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8));
    ASSERT_TRUE(in.encrypted);
    EXPECT_TRUE(digest_matches(keys.auth, message, in.auth_offset, in.usm.auth_params));
    const ScopedPdu opened = decode_scoped_pdu(aes_decrypt(keys, in.usm, in.data));
    EXPECT_EQ(opened.pdu.request_id, 42);
    ASSERT_EQ(opened.pdu.varbinds.size(), 1u);
    EXPECT_EQ(opened.pdu.varbinds[0].name, (Oid{1, 3, 6, 1}));

    // Any changed byte breaks the digest; another key does not match at all.
    for (std::size_t i = 0; i < message.size(); ++i) {
        // The digest is computed with its own field taken as zeros, so a change inside that field
        // of the message would not show here.
        if (i >= in.auth_offset && i < in.auth_offset + AUTH_PARAMS_SIZE) {
            continue;
        }
        std::string changed = message;
        changed[i] = static_cast<char>(changed[i] ^ 0x01);
        EXPECT_FALSE(digest_matches(keys.auth, changed, in.auth_offset, in.usm.auth_params)) << i;
    }
    // Only the auth password differs, so the mismatch comes from the authentication key alone.
    const UsmKeys other = localized_keys("authpass2", "privpass1", ENGINE_ID);
    EXPECT_FALSE(digest_matches(other.auth, message, in.auth_offset, in.usm.auth_params));
}

}  // namespace
}  // namespace tarvel::snmp
