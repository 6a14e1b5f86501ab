/*
 * Encrypts values so that they open only with the key of this machine. Sealing and opening derive
 * the same AES key from the machine key file and the machine ID, so a change to either makes
 * earlier blobs unreadable.
 */
#include "platforms/base/protected_data.hpp"

#include "common/error.hpp"
#include "crypto/crypto.hpp"
#include "platforms/linux/machine_key.hpp"

namespace tarvel::platform {

namespace {

constexpr char BLOB_VERSION = '\x01';
// Binds both the derived key and every blob to this product.
constexpr std::string_view CONTEXT = "Tarvel Server";
// The size of a blob with empty ciphertext, and so the smallest valid one.
constexpr std::size_t BLOB_OVERHEAD = 1 + crypto::GCM_NONCE_SIZE + crypto::GCM_TAG_SIZE;

std::string machine_bound_key() {
    return crypto::hkdf_sha256(machine_key_bytes(), machine_id(), CONTEXT,
                               crypto::AES_256_KEY_SIZE);
}

}  // namespace

// Byte 0x01, the nonce, the ciphertext and the tag.
std::string seal_for_machine(std::string_view clear) {
    // A fresh nonce for each blob, because GCM loses its protection when one repeats under the
    // same key.
    const std::string nonce = crypto::random_bytes(crypto::GCM_NONCE_SIZE);
    const auto sealed = crypto::aes_256_gcm_seal(machine_bound_key(), nonce, clear, CONTEXT);
    std::string blob(1, BLOB_VERSION);
    blob += nonce;
    blob += sealed.ciphertext;
    blob += sealed.tag;
    return blob;
}

std::string open_for_machine(std::string_view blob) {
    // Checked before the key is derived, and it keeps the size subtraction below from wrapping
    // around.
    if (blob.size() < BLOB_OVERHEAD || blob.front() != BLOB_VERSION) {
        throw ValueError("Not a protected value");
    }
    const auto nonce = blob.substr(1, crypto::GCM_NONCE_SIZE);
    const auto ciphertext = blob.substr(1 + crypto::GCM_NONCE_SIZE, blob.size() - BLOB_OVERHEAD);
    const auto tag = blob.substr(blob.size() - crypto::GCM_TAG_SIZE);
    return crypto::aes_256_gcm_open(machine_bound_key(), nonce, ciphertext, tag, CONTEXT);
}

}  // namespace tarvel::platform
