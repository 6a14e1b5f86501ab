/*
 * Checks hashing, HMAC, HKDF, AES-256-GCM, AES-128-CFB, Base64 and random values. Where the result
 * is fixed, it is compared with published vectors; elsewhere the tests rely on round trips,
 * refusals and the form of the output. Binary data travels in std::string, and small helpers
 * convert it to and from hex so that expected values can be written as text. Two kinds of error
 * are kept apart: input of the wrong size or form must throw ValueError, while GCM data that fails
 * authentication must throw CryptoError.
 */
#include "crypto/crypto.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace tarvel::crypto {
namespace {

// Takes two digits per byte and drops an odd last digit, so "0a1" gives the single byte 0x0a.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

std::string hex(std::string_view data) {
    std::string out;
    // Reading as unsigned char keeps bytes from 0x80 up within 128 to 255, so each gives exactly
    // two digits; 0x0b becomes "0b".
    for (const unsigned char c : data) {
        out += fmt::format("{:02x}", c);
    }
    return out;
}

// The end is exclusive, and int bounds allow 256: range(0xb0, 0x100) gives the 80 bytes up to
// 0xff.
std::string range(int from, int to) {
    std::string out;
    for (int i = from; i < to; ++i) {
        out += static_cast<char>(i);
    }
    return out;
}

TEST(Sha256, NistVectors) {
    struct Case {
        std::string message;
        std::string digest;
    };
    // The third message has 56 bytes. With the padding byte and the 8-byte length it needs 65,
    // more than one 64-byte block, so padding spills into a second. The last one runs through many
    // blocks.
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        // Prints the size and not the message, which can be a million characters long.
        EXPECT_EQ(sha256_hex(c.message), c.digest) << c.message.size() << " bytes";
        EXPECT_EQ(hex(sha256(c.message)), c.digest);
    }
}

TEST(HmacSha256, Rfc4231Vectors) {
    struct Case {
        std::string key;
        std::string data;
        std::string mac;
    };
    // Keys of 4 and 20 bytes are padded to the 64-byte block; the 131-byte key exceeds it and must
    // be hashed first.
    const Case cases[] = {
        {std::string(20, '\x0b'), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(hmac_sha256(c.key, c.data)), c.mac) << c.data;
    }
}

TEST(EqualSecrets, EqualOnlyWithTheSameBytesAndLength) {
    EXPECT_TRUE(equal_secrets("", ""));
    // The explicit length keeps the zero byte and what follows. Built from the bare literal, both
    // strings below would end after "a" and compare equal.
    EXPECT_TRUE(equal_secrets(std::string("a\0b", 3), std::string("a\0b", 3)));
    EXPECT_FALSE(equal_secrets(std::string("a\0b", 3), std::string("a\0c", 3)));
    EXPECT_FALSE(equal_secrets("abc", "abcd"));
    EXPECT_FALSE(equal_secrets("abc", ""));
}

TEST(HkdfSha256, Rfc5869Vectors) {
    struct Case {
        std::string ikm, salt, info;
        std::size_t length;
        std::string okm;
    };
    // No length is a multiple of the 32-byte hash, so the last block is cut: 42 is 32 + 10, and 82
    // is 2 * 32 + 18. The third case covers empty salt and info.
    const Case cases[] = {
        {std::string(22, '\x0b'), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65"
         "e590e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {std::string(22, '\x0b'), "", "", 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(hkdf_sha256(c.ikm, c.salt, c.info, c.length)), c.okm);
    }
}

TEST(HkdfSha256, RefusesLengthsOutsideTheRfcRange) {
    EXPECT_THROW(hkdf_sha256("key", "", "", 0), ValueError);
    // HKDF numbers its blocks with one byte starting at 1, which caps the output at 255 * 32 =
    // 8160 bytes. 8161 must fail and 8160 must still work.
    EXPECT_THROW(hkdf_sha256("key", "", "", 255 * 32 + 1), ValueError);
    EXPECT_EQ(hkdf_sha256("key", "", "", 255 * 32).size(), 255U * 32);
}

// GCM test cases 13, 14 and 16 of the original GCM submission (AES-256).
TEST(Aes256Gcm, KnownAnswers) {
    // All fields hold hex and are decoded just before each call.
    struct Case {
        std::string key, nonce, plaintext, aad, ciphertext, tag;
    };
    const std::string k16 = "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
    // The first case has nothing to encrypt and yields only a tag. The last has 60 bytes of
    // plaintext, so its final block is partial, and adds associated data.
    const Case cases[] = {
        {std::string(64, '0'), std::string(24, '0'), "", "", "",
         "530f8afbc74536b9a963b4f1c4cb738b"},
        {std::string(64, '0'), std::string(24, '0'), std::string(32, '0'), "",
         "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
        {k16, "cafebabefacedbaddecaf888",
         "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
         "49a6b525b16aedf5aa0de657ba637b39",
         "feedfacedeadbeeffeedfacedeadbeefabaddad2",
         "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
         "56828838c5f61e6393ba7a0abcc9f662",
         "76fc6ece0f4e1768cddf8853bb2d551b"},
    };
    for (const auto& c : cases) {
        const auto sealed =
            aes_256_gcm_seal(unhex(c.key), unhex(c.nonce), unhex(c.plaintext), unhex(c.aad));
        EXPECT_EQ(hex(sealed.ciphertext), c.ciphertext);
        EXPECT_EQ(hex(sealed.tag), c.tag);
        EXPECT_EQ(hex(aes_256_gcm_open(unhex(c.key), unhex(c.nonce), sealed.ciphertext, sealed.tag,
                                       unhex(c.aad))),
                  c.plaintext);
    }
}

TEST(Aes256Gcm, AnyAlterationFailsToOpen) {
    const std::string key = random_bytes(AES_256_KEY_SIZE);
    const std::string nonce = random_bytes(GCM_NONCE_SIZE);
    const std::string aad = "context";
    const auto sealed = aes_256_gcm_seal(key, nonce, "a secret worth keeping", aad);

    // Takes its argument by value, so the sealed original stays intact, and changes a single bit.
    // The index must lie inside the string.
    auto flipped = [](std::string value, std::size_t at) {
        value[at] = static_cast<char>(value[at] ^ 0x01);
        return value;
    };
    struct Case {
        const char* name;
        std::string key, nonce, ciphertext, tag, aad;
    };
    // Each case changes one input and leaves the rest valid. Positions 15 and 31 are the last
    // bytes of tag and key, so a check that stopped early would be noticed. Key, nonce and tag
    // keep their sizes, so the error must be CryptoError.
    const Case cases[] = {
        {"ciphertext", key, nonce, flipped(sealed.ciphertext, 3), sealed.tag, aad},
        {"tag", key, nonce, sealed.ciphertext, flipped(sealed.tag, 15), aad},
        {"aad", key, nonce, sealed.ciphertext, sealed.tag, "Context"},
        {"nonce", key, flipped(nonce, 0), sealed.ciphertext, sealed.tag, aad},
        {"key", flipped(key, 31), nonce, sealed.ciphertext, sealed.tag, aad},
        {"truncated", key, nonce, sealed.ciphertext.substr(1), sealed.tag, aad},
    };
    for (const auto& c : cases) {
        EXPECT_THROW(aes_256_gcm_open(c.key, c.nonce, c.ciphertext, c.tag, c.aad), CryptoError)
            << c.name;
    }
    // The unaltered values still open, which shows that the failures above came from the
    // alterations and not from the setup.
    EXPECT_EQ(aes_256_gcm_open(key, nonce, sealed.ciphertext, sealed.tag, aad),
              "a secret worth keeping");
}

TEST(Aes256Gcm, RefusesWrongSizes) {
    const std::string key(32, 'k');
    const std::string nonce(12, 'n');
    EXPECT_THROW(aes_256_gcm_seal(key.substr(1), nonce, "x", ""), ValueError);
    EXPECT_THROW(aes_256_gcm_seal(key, nonce.substr(1), "x", ""), ValueError);
    const auto sealed = aes_256_gcm_seal(key, nonce, "x", "");
    // Leaves 12 of the 16 tag bytes. A shortened tag is refused for its size, before it could pass
    // as a weaker match.
    EXPECT_THROW(aes_256_gcm_open(key, nonce, sealed.ciphertext, sealed.tag.substr(4), ""),
                 ValueError);
}

// NIST SP 800-38A, F.3.13 and F.3.14 (CFB128-AES128).
TEST(Aes128Cfb, NistVectors) {
    const std::string key = unhex("2b7e151628aed2a6abf7158809cf4f3c");
    const std::string iv = unhex("000102030405060708090a0b0c0d0e0f");
    const std::string plain = unhex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc119"
        "1a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher =
        "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b26751f67a3cbb140b1808cf1"
        "87a4f4dfc04b05357c5d1c0eeac4c66f9ff7f2e6";
    EXPECT_EQ(hex(aes_128_cfb_encrypt(key, iv, plain)), cipher);
    EXPECT_EQ(aes_128_cfb_decrypt(key, iv, unhex(cipher)), plain);
    // A stream mode: a partial block keeps its length and matches the full run's prefix.
    EXPECT_EQ(hex(aes_128_cfb_encrypt(key, iv, plain.substr(0, 21))), cipher.substr(0, 42));
    EXPECT_THROW(aes_128_cfb_encrypt(key.substr(1), iv, plain), ValueError);
    EXPECT_THROW(aes_128_cfb_encrypt(key, iv.substr(1), plain), ValueError);
}

TEST(Base64, Rfc4648Vectors) {
    // Lengths 0 to 6 pass through each padding form: one byte over a multiple of three needs "==",
    // two need "=". The last entry produces both "+" and "/".
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "+/8="},
    };
    for (const auto& [data, text] : cases) {
        EXPECT_EQ(base64_encode(data), text);
        EXPECT_EQ(base64_decode(text), data);
    }
    const std::string all = range(0, 256);
    EXPECT_EQ(base64_decode(base64_encode(all)), all);
}

TEST(Base64, DecodeRejectsDamagedText) {
    // In "Zh==" the last digit has value 33, whose low four bits should be zero. A lenient decoder
    // would drop them and return "f", the same as for "Zg==", so two texts would stand for one
    // value.
    const char* damaged[] = {
        "Zg=",       // length
        "Zg",        // padding missing
        "Z===",      // too much padding
        "====",      // padding only
        "Zg=a",      // padding inside
        "Zm9v\n",    // line break
        "Zm 9v",     // blank
        "-_8=",      // URL-safe alphabet
        "Zh==",      // leftover bits set
        "Zm9vYmF=",  // leftover bits set
    };
    for (const char* text : damaged) {
        EXPECT_THROW(base64_decode(text), ValueError) << text;
    }
}

TEST(RandomValues, BytesAndUuidsAreFreshEachTime) {
    EXPECT_EQ(random_bytes(0), "");
    EXPECT_EQ(random_bytes(33).size(), 33U);
    EXPECT_NE(random_bytes(16), random_bytes(16));

    // The third group must start with 4, the version, and the fourth with 8, 9, a or b, the
    // variant. Only lower-case digits match, and regex_match covers the whole string.
    const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string id = uuid4();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        seen.insert(id);
    }
    // A set drops duplicates, so a repeated value would leave fewer than 64.
    EXPECT_EQ(seen.size(), 64U);
}

}  // namespace
}  // namespace tarvel::crypto
