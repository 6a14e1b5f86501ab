/*
 * Encrypts short texts with AES-256-GCM under a key derived from this machine, and decrypts them
 * again. protect() and reveal() share one blob layout: version byte, nonce, ciphertext, tag. A
 * change on one side must be matched on the other, or values already stored no longer open.
 */
#include "core/runtime/protected_secret.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/machine.hpp"

namespace tarvel::core {

namespace {

constexpr char BLOB_VERSION = '\x01';
// Binds both the derived key and every blob to this product.
constexpr std::string_view CONTEXT = "Tarvel Server";
constexpr std::size_t BLOB_OVERHEAD = 1 + crypto::GCM_NONCE_SIZE + crypto::GCM_TAG_SIZE;

// Derived anew for each use and not kept. If the machine's id or key bytes change, the key changes
// too and earlier values cannot be opened.
std::string machine_bound_key() {
    return crypto::hkdf_sha256(platform::machine_key_bytes(), platform::machine_id(), CONTEXT,
                               crypto::AES_256_KEY_SIZE);
}

std::string open_blob(std::string_view blob) {
    // The length is tested first: front() needs a non-empty blob, and the subtraction below would
    // wrap round on one shorter than the overhead.
    if (blob.size() < BLOB_OVERHEAD || blob.front() != BLOB_VERSION) {
        throw ValueError("Not a protected value");
    }
    const auto nonce = blob.substr(1, crypto::GCM_NONCE_SIZE);
    const auto ciphertext = blob.substr(1 + crypto::GCM_NONCE_SIZE, blob.size() - BLOB_OVERHEAD);
    const auto tag = blob.substr(blob.size() - crypto::GCM_TAG_SIZE);
    return crypto::aes_256_gcm_open(machine_bound_key(), nonce, ciphertext, tag, CONTEXT);
}

}  // namespace

std::string protect(std::string_view clear) {
    if (clear.empty()) {
        return {};
    }
    // Fresh for every call, because GCM must not use a nonce twice under one key and the key here
    // stays the same. Equal texts therefore give different results.
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_SIZE);
    const auto sealed = crypto::aes_256_gcm_seal(machine_bound_key(), nonce, clear, CONTEXT);
    std::string blob(1, BLOB_VERSION);
    blob += nonce;
    blob += sealed.ciphertext;
    blob += sealed.tag;
    return std::string(PROTECTED_PREFIX) + crypto::base64_encode(blob);
}

std::string reveal(std::string_view protected_text) {
    if (protected_text.empty()) {
        return {};
    }
    if (!protected_text.starts_with(PROTECTED_PREFIX)) {
        throw ValueError(
            "Monitoring secrets must be protected with Windows DPAPI. Save them in the "
            "Manager.");
    }
    try {
        // Bad Base64, a wrong version and a failed tag check all end in the same ValueError below.
        return open_blob(crypto::base64_decode(protected_text.substr(PROTECTED_PREFIX.size())));
    } catch (const std::exception& e) {
        // Logged by kind only, as every failure near a secret is.
        log::debug("A protected value could not be revealed ({})", error_kind(e));
        throw ValueError("The protected value cannot be revealed on this machine.");
    }
}

}  // namespace tarvel::core
