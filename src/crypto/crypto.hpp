#pragma once
// The cryptographic primitives the product needs, over OpenSSL. Byte strings travel
// as std::string: the secrets they protect are text, and no conversion is needed.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace tarvel::crypto {

// An OpenSSL failure, or a ciphertext whose authentication tag does not match.
TARVEL_DEFINE_ERROR(CryptoError, Error);

inline constexpr std::size_t SHA256_SIZE = 32;
inline constexpr std::size_t AES_256_KEY_SIZE = 32;
inline constexpr std::size_t AES_128_KEY_SIZE = 16;
inline constexpr std::size_t AES_BLOCK_SIZE = 16;
inline constexpr std::size_t GCM_NONCE_SIZE = 12;
inline constexpr std::size_t GCM_TAG_SIZE = 16;

// The 32-byte digest, and the same as 64 lower-case hexadecimal digits.
std::string sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

// SHA-256 over content fed in parts, for files too large to hold in memory at once.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view data);
    // The digest of everything fed so far as 64 lower-case hexadecimal digits; the
    // object takes no more data afterwards.
    std::string hex_digest();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

std::string hmac_sha256(std::string_view key, std::string_view data);
// Whether two digests or keys are equal, in a time that does not depend on where they
// differ.
bool equal_secrets(std::string_view a, std::string_view b);
// RFC 5869 extract-and-expand; length at most 255 * 32.
std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                        std::size_t length);

struct GcmSealed {
    std::string ciphertext;
    std::string tag;  // GCM_TAG_SIZE bytes
};

// Key of AES_256_KEY_SIZE bytes; a nonce must never be used twice with one key.
// Throws ValueError for a key or nonce of the wrong size.
GcmSealed aes_256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                           std::string_view aad);
// Throws CryptoError when the tag does not authenticate ciphertext and aad.
std::string aes_256_gcm_open(std::string_view key, std::string_view nonce,
                             std::string_view ciphertext, std::string_view tag,
                             std::string_view aad);

// AES-128 in 128-bit cipher feedback mode, as SNMPv3 privacy uses it; the output has
// the input's length. Throws ValueError for a key or IV of the wrong size.
std::string aes_128_cfb_encrypt(std::string_view key, std::string_view iv, std::string_view data);
std::string aes_128_cfb_decrypt(std::string_view key, std::string_view iv, std::string_view data);

// RFC 4648 standard alphabet with padding, no line breaks.
std::string base64_encode(std::string_view data);
// Throws ValueError for a wrong length, a character outside the alphabet or
// misplaced padding.
std::string base64_decode(std::string_view text);

std::string random_bytes(std::size_t count);
// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string uuid4();

}  // namespace tarvel::crypto
