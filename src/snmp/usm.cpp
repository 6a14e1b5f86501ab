/*
 * Turns SNMPv3 passwords into per-engine keys and uses those keys to sign, check, encrypt and
 * decrypt messages. Keys flow from password_to_key through localize_key into UsmKeys, which
 * seal_message uses for outgoing messages. Nothing is stored between calls, so callers supply
 * keys, engine boots, time and salt each time.
 */
#include "snmp/usm.hpp"

#include "crypto/crypto.hpp"

namespace tarvel::snmp {

namespace {

constexpr std::size_t KEY_STRETCH_BYTES = 1024 * 1024;

std::string big_endian32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    }
    return out;
}

std::string aes_iv(const UsmParameters& usm) {
    return big_endian32(usm.engine_boots) + big_endian32(usm.engine_time) + usm.priv_params;
}

}  // namespace

std::string password_to_key(std::string_view password) {
    if (password.empty()) {
        throw ValueError("An SNMPv3 password must not be empty");
    }
    // Whole copies are added while they fit, then a prefix fills the rest: a 10-byte password
    // gives 104857 copies (1048570 bytes) and 6 bytes more. An empty password would keep the loop
    // from ever ending, hence the check above.
    std::string stretched;
    stretched.reserve(KEY_STRETCH_BYTES);
    while (stretched.size() + password.size() <= KEY_STRETCH_BYTES) {
        stretched += password;
    }
    stretched += password.substr(0, KEY_STRETCH_BYTES - stretched.size());
    return crypto::sha256(stretched);
}

std::string localize_key(std::string_view key, std::string_view engine_id) {
    std::string material;
    material.reserve(key.size() * 2 + engine_id.size());
    material.append(key).append(engine_id).append(key);
    return crypto::sha256(material);
}

UsmKeys localized_keys(std::string_view auth_password, std::string_view priv_password,
                       std::string_view engine_id) {
    UsmKeys keys;
    keys.auth = localize_key(password_to_key(auth_password), engine_id);
    // The privacy key is localised with the authentication protocol's hash; AES-128
    // takes its first 16 bytes.
    keys.priv =
        localize_key(password_to_key(priv_password), engine_id).substr(0, crypto::AES_128_KEY_SIZE);
    return keys;
}

std::string auth_digest(std::string_view auth_key, std::string_view message) {
    return crypto::hmac_sha256(auth_key, message).substr(0, AUTH_PARAMS_SIZE);
}

bool digest_matches(std::string_view auth_key, std::string_view datagram, std::size_t auth_offset,
                    std::string_view received) {
    // A digest of the wrong length, or one that would run past the end of the datagram, is refused
    // before the replace below.
    if (received.size() != AUTH_PARAMS_SIZE || auth_offset + AUTH_PARAMS_SIZE > datagram.size()) {
        return false;
    }
    // The sender computed the digest with this field zero, so the check has to blank it in a copy
    // first.
    std::string zeroed(datagram);
    zeroed.replace(auth_offset, AUTH_PARAMS_SIZE, AUTH_PARAMS_SIZE, '\0');
    return crypto::equal_secrets(auth_digest(auth_key, zeroed), received);
}

std::string aes_encrypt(const UsmKeys& keys, const UsmParameters& usm, std::string_view plain) {
    return crypto::aes_128_cfb_encrypt(keys.priv, aes_iv(usm), plain);
}

std::string aes_decrypt(const UsmKeys& keys, const UsmParameters& usm, std::string_view cipher) {
    return crypto::aes_128_cfb_decrypt(keys.priv, aes_iv(usm), cipher);
}

std::string seal_message(const MessageHeader& header, UsmParameters usm, const ScopedPdu& scoped,
                         const UsmKeys* keys, std::uint64_t salt) {
    const bool auth = (header.flags & flags::AUTH) != 0;
    const bool priv = (header.flags & flags::PRIV) != 0;
    // The zeros reserve the digest's place, so that lengths and auth_offset are already final when
    // the message is encoded.
    usm.auth_params = auth ? std::string(AUTH_PARAMS_SIZE, '\0') : std::string();
    usm.priv_params.clear();
    std::string data = encode_scoped_pdu(scoped);
    if (priv) {
        // The salt goes in high byte first, and before aes_encrypt, because aes_iv reads
        // priv_params.
        for (int shift = 56; shift >= 0; shift -= 8) {
            usm.priv_params += static_cast<char>((salt >> shift) & 0xFF);
        }
        data = tlv(tag::OCTET_STRING, aes_encrypt(*keys, usm, data));
    }
    std::size_t auth_offset = 0;
    std::string message = encode_message(header, usm, data, auth_offset);
    // This step comes last: the digest covers the encrypted data and replaces exactly as many
    // bytes as were reserved.
    if (auth) {
        message.replace(auth_offset, AUTH_PARAMS_SIZE, auth_digest(keys->auth, message));
    }
    return message;
}

}  // namespace tarvel::snmp
