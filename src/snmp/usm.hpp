#pragma once
// The user-based security model of RFC 3414 with one pair of protocols:
// usmHMAC192SHA256AuthProtocol (RFC 7860) and usmAesCfb128Protocol (RFC 3826).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "snmp/message.hpp"

namespace tarvel::snmp {

inline constexpr std::size_t AUTH_PARAMS_SIZE = 24;  // HMAC-SHA-256 cut to 192 bits
inline constexpr std::size_t PRIV_PARAMS_SIZE = 8;   // the AES salt
// RFC 3414: a received time more than this far from the engine's own is refused.
inline constexpr std::uint32_t TIME_WINDOW_SECONDS = 150;

// RFC 3414 A.2 with SHA-256: the digest of the password repeated over 1 MiB. Throws
// ValueError for an empty password, from which no key can be made.
std::string password_to_key(std::string_view password);
// Kul = SHA-256(Ku || engine ID || Ku).
std::string localize_key(std::string_view key, std::string_view engine_id);

// A user's keys localised to one authoritative engine.
struct UsmKeys {
    std::string auth;  // 32 bytes
    std::string priv;  // 16 bytes: the AES-128 key
};
UsmKeys localized_keys(std::string_view auth_password, std::string_view priv_password,
                       std::string_view engine_id);

// The 24-byte msgAuthenticationParameters over a whole message whose own
// authentication parameters are zero.
std::string auth_digest(std::string_view auth_key, std::string_view message);
// Whether the datagram's digest at auth_offset is right for the key.
bool digest_matches(std::string_view auth_key, std::string_view datagram, std::size_t auth_offset,
                    std::string_view received);

// RFC 3826: the IV is the authoritative engine's boots and time and the 8-byte salt.
std::string aes_encrypt(const UsmKeys& keys, const UsmParameters& usm, std::string_view plain);
std::string aes_decrypt(const UsmKeys& keys, const UsmParameters& usm, std::string_view cipher);

// A whole message at the security level its flags name: the ScopedPDU encrypted with
// a fresh salt when PRIV is set, the digest filled in when AUTH is set. keys may be
// null for noAuthNoPriv.
std::string seal_message(const MessageHeader& header, UsmParameters usm, const ScopedPdu& scoped,
                         const UsmKeys* keys, std::uint64_t salt);

}  // namespace tarvel::snmp
