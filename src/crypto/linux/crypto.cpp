// The primitives over OpenSSL.
#include "crypto/crypto.hpp"

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdint>
#include <limits>
#include <memory>

#include "crypto/crypto_checks.hpp"

namespace tarvel::crypto {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

[[noreturn]] void fail(std::string_view operation) {
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0) {
        throw CryptoError(fmt::format("{} failed", operation));
    }
    std::array<char, 256> reason{};
    ERR_error_string_n(code, reason.data(), reason.size());
    throw CryptoError(fmt::format("{} failed: {}", operation, reason.data()));
}

void check(int ok, std::string_view operation) {
    if (ok != 1) {
        fail(operation);
    }
}

const unsigned char* bytes(std::string_view data) {
    return reinterpret_cast<const unsigned char*>(data.data());
}

unsigned char* bytes(std::string& data) {
    return reinterpret_cast<unsigned char*>(data.data());
}

int int_size(std::string_view data) {
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        throw ValueError("Input too large");
    }
    return static_cast<int>(data.size());
}

CipherCtx new_cipher_ctx() {
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) {
        fail("EVP_CIPHER_CTX_new");
    }
    return ctx;
}

CipherCtx gcm_ctx(bool encrypt, std::string_view key, std::string_view nonce) {
    require_size(key, AES_256_KEY_SIZE, "AES-256 key");
    require_size(nonce, GCM_NONCE_SIZE, "GCM nonce");
    CipherCtx ctx = new_cipher_ctx();
    check(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce),
                            encrypt ? 1 : 0),
          "AES-256-GCM init");
    return ctx;
}

void add_aad(EVP_CIPHER_CTX* ctx, std::string_view aad) {
    int ignored = 0;
    if (!aad.empty()) {
        check(EVP_CipherUpdate(ctx, nullptr, &ignored, bytes(aad), int_size(aad)),
              "AES-256-GCM aad");
    }
}

}  // namespace

// CFB is a stream mode, so the output is exactly as long as the input.
std::string aes_128_cfb(bool encrypt, std::string_view key, std::string_view iv,
                        std::string_view data) {
    require_size(key, AES_128_KEY_SIZE, "AES-128 key");
    require_size(iv, AES_BLOCK_SIZE, "AES-128 IV");
    CipherCtx ctx = new_cipher_ctx();
    check(EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr, bytes(key), bytes(iv),
                            encrypt ? 1 : 0),
          "AES-128-CFB init");
    std::string out(data.size(), '\0');
    int written = 0;
    if (!data.empty()) {
        check(EVP_CipherUpdate(ctx.get(), bytes(out), &written, bytes(data), int_size(data)),
              "AES-128-CFB update");
    }
    int tail = 0;
    check(EVP_CipherFinal_ex(ctx.get(), bytes(out) + written, &tail), "AES-128-CFB final");
    return out;
}

std::string sha256(std::string_view data) {
    std::string digest(SHA256_SIZE, '\0');
    unsigned int size = 0;
    check(EVP_Digest(data.data(), data.size(), bytes(digest), &size, EVP_sha256(), nullptr),
          "SHA-256");
    return digest;
}

struct Sha256::State {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    if (!state_->ctx) {
        fail("EVP_MD_CTX_new");
    }
    check(EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr), "SHA-256 init");
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    check(EVP_DigestUpdate(state_->ctx.get(), data.data(), data.size()), "SHA-256 update");
}

std::string Sha256::hex_digest() {
    std::string digest(SHA256_SIZE, '\0');
    unsigned int size = 0;
    check(EVP_DigestFinal_ex(state_->ctx.get(), bytes(digest), &size), "SHA-256 final");
    return hex_text(digest);
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    std::string mac(SHA256_SIZE, '\0');
    std::size_t size = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(), bytes(data),
                  data.size(), bytes(mac), mac.size(), &size) == nullptr) {
        fail("HMAC-SHA-256");
    }
    return mac;
}

bool equal_secrets(std::string_view a, std::string_view b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                        std::size_t length) {
    if (length == 0 || length > 255 * SHA256_SIZE) {
        throw ValueError("HKDF length must be between 1 and 8160 bytes");
    }
    std::unique_ptr<EVP_KDF, decltype(&EVP_KDF_free)> kdf(
        EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr), &EVP_KDF_free);
    if (!kdf) {
        fail("HKDF fetch");
    }
    std::unique_ptr<EVP_KDF_CTX, decltype(&EVP_KDF_CTX_free)> ctx(EVP_KDF_CTX_new(kdf.get()),
                                                                  &EVP_KDF_CTX_free);
    if (!ctx) {
        fail("HKDF context");
    }
    // OpenSSL only copies the parameter buffers, so casting away const is safe.
    char digest[] = "SHA256";
    auto octets = [](std::string_view value) { return const_cast<char*>(value.data()); };
    std::array<OSSL_PARAM, 5> params{};
    std::size_t n = 0;
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
    params[n++] = OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, octets(key), key.size());
    // An absent salt is the RFC's default of zero bytes, which HMAC treats alike.
    if (!salt.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, octets(salt), salt.size());
    }
    if (!info.empty()) {
        params[n++] =
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, octets(info), info.size());
    }
    params[n] = OSSL_PARAM_construct_end();
    std::string out(length, '\0');
    check(EVP_KDF_derive(ctx.get(), bytes(out), out.size(), params.data()), "HKDF-SHA-256");
    return out;
}

GcmSealed aes_256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                           std::string_view aad) {
    CipherCtx ctx = gcm_ctx(true, key, nonce);
    add_aad(ctx.get(), aad);
    GcmSealed sealed{std::string(plaintext.size(), '\0'), std::string(GCM_TAG_SIZE, '\0')};
    int written = 0;
    if (!plaintext.empty()) {
        check(EVP_CipherUpdate(ctx.get(), bytes(sealed.ciphertext), &written, bytes(plaintext),
                               int_size(plaintext)),
              "AES-256-GCM encrypt");
    }
    int tail = 0;
    check(EVP_CipherFinal_ex(ctx.get(), bytes(sealed.ciphertext) + written, &tail),
          "AES-256-GCM final");
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, GCM_TAG_SIZE, bytes(sealed.tag)),
          "AES-256-GCM tag");
    return sealed;
}

std::string aes_256_gcm_open(std::string_view key, std::string_view nonce,
                             std::string_view ciphertext, std::string_view tag,
                             std::string_view aad) {
    require_size(tag, GCM_TAG_SIZE, "GCM tag");
    CipherCtx ctx = gcm_ctx(false, key, nonce);
    add_aad(ctx.get(), aad);
    std::string plaintext(ciphertext.size(), '\0');
    int written = 0;
    if (!ciphertext.empty()) {
        check(EVP_CipherUpdate(ctx.get(), bytes(plaintext), &written, bytes(ciphertext),
                               int_size(ciphertext)),
              "AES-256-GCM decrypt");
    }
    std::string expected(tag);
    check(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, GCM_TAG_SIZE, expected.data()),
          "AES-256-GCM tag");
    int tail = 0;
    if (EVP_CipherFinal_ex(ctx.get(), bytes(plaintext) + written, &tail) != 1) {
        ERR_clear_error();
        throw CryptoError("AES-256-GCM authentication failed");
    }
    return plaintext;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0) {
        check(RAND_bytes(bytes(out), int_size(out)), "RAND_bytes");
    }
    return out;
}

}  // namespace tarvel::crypto
