// The primitives over Windows' CNG (BCrypt). CNG has no HKDF and no CFB-128 in every
// Windows (nor in Wine): HKDF is built from HMAC as RFC 5869 writes it, CFB-128 from
// single-block AES in ECB mode.
#include "crypto/crypto.hpp"

#include <fmt/format.h>
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <limits>
#include <memory>

#include "crypto/crypto_checks.hpp"

namespace tarvel::crypto {

namespace {

constexpr NTSTATUS AUTH_TAG_MISMATCH = static_cast<NTSTATUS>(0xC000A002L);

void check(NTSTATUS status, std::string_view operation) {
    if (status < 0) {
        throw CryptoError(fmt::format("{} failed: NTSTATUS 0x{:08x}", operation,
                                      static_cast<unsigned long>(status)));
    }
}

PUCHAR bytes(std::string_view data) {
    return reinterpret_cast<PUCHAR>(const_cast<char*>(data.data()));
}

ULONG ulong_size(std::string_view data) {
    if (data.size() > std::numeric_limits<ULONG>::max()) {
        throw ValueError("Input too large");
    }
    return static_cast<ULONG>(data.size());
}

// A provider is opened once per process and kept: CNG's providers are safe to share
// between threads, and opening one is costly.
BCRYPT_ALG_HANDLE open_provider(LPCWSTR algorithm, ULONG flags, LPCWSTR chaining) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    check(BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, flags),
          "BCryptOpenAlgorithmProvider");
    if (chaining != nullptr) {
        check(BCryptSetProperty(handle, BCRYPT_CHAINING_MODE,
                                reinterpret_cast<PUCHAR>(const_cast<LPWSTR>(chaining)),
                                static_cast<ULONG>((wcslen(chaining) + 1) * sizeof(wchar_t)), 0),
              "BCryptSetProperty");
    }
    return handle;
}

BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE handle = open_provider(BCRYPT_SHA256_ALGORITHM, 0, nullptr);
    return handle;
}

BCRYPT_ALG_HANDLE hmac_provider() {
    static const BCRYPT_ALG_HANDLE handle =
        open_provider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr);
    return handle;
}

BCRYPT_ALG_HANDLE aes_gcm_provider() {
    static const BCRYPT_ALG_HANDLE handle =
        open_provider(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_GCM);
    return handle;
}

BCRYPT_ALG_HANDLE aes_ecb_provider() {
    static const BCRYPT_ALG_HANDLE handle =
        open_provider(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_ECB);
    return handle;
}

struct HashCloser {
    void operator()(void* hash) const { BCryptDestroyHash(hash); }
};
using Hash = std::unique_ptr<void, HashCloser>;

struct KeyCloser {
    void operator()(void* key) const { BCryptDestroyKey(key); }
};
using Key = std::unique_ptr<void, KeyCloser>;

Hash new_hash(BCRYPT_ALG_HANDLE provider, std::string_view secret) {
    BCRYPT_HASH_HANDLE hash = nullptr;
    check(BCryptCreateHash(provider, &hash, nullptr, 0, secret.empty() ? nullptr : bytes(secret),
                           ulong_size(secret), 0),
          "BCryptCreateHash");
    return Hash(hash);
}

void hash_data(void* hash, std::string_view data) {
    // BCryptHashData takes a ULONG length: large inputs go in slices.
    constexpr std::size_t SLICE = 1U << 30;
    for (std::size_t at = 0; at < data.size(); at += SLICE) {
        const auto slice = data.substr(at, SLICE);
        check(BCryptHashData(hash, bytes(slice), static_cast<ULONG>(slice.size()), 0),
              "BCryptHashData");
    }
}

std::string finish_hash(void* hash) {
    std::string digest(SHA256_SIZE, '\0');
    check(BCryptFinishHash(hash, bytes(digest), static_cast<ULONG>(digest.size()), 0),
          "BCryptFinishHash");
    return digest;
}

Key new_key(BCRYPT_ALG_HANDLE provider, std::string_view secret) {
    BCRYPT_KEY_HANDLE key = nullptr;
    check(BCryptGenerateSymmetricKey(provider, &key, nullptr, 0, bytes(secret), ulong_size(secret),
                                     0),
          "BCryptGenerateSymmetricKey");
    return Key(key);
}

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcm_info(std::string_view nonce, std::string_view aad,
                                               std::string& tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = bytes(nonce);
    info.cbNonce = ulong_size(nonce);
    info.pbAuthData = aad.empty() ? nullptr : bytes(aad);
    info.cbAuthData = ulong_size(aad);
    info.pbTag = bytes(tag);
    info.cbTag = ulong_size(tag);
    return info;
}

}  // namespace

// CFB-128: each block of output is the input XOR the encryption of the previous
// ciphertext block (the IV first).
std::string aes_128_cfb(bool encrypt, std::string_view key, std::string_view iv,
                        std::string_view data) {
    require_size(key, AES_128_KEY_SIZE, "AES-128 key");
    require_size(iv, AES_BLOCK_SIZE, "AES-128 IV");
    const Key handle = new_key(aes_ecb_provider(), key);
    std::string feedback(iv);
    std::string stream(AES_BLOCK_SIZE, '\0');
    std::string out(data.size(), '\0');
    for (std::size_t at = 0; at < data.size(); at += AES_BLOCK_SIZE) {
        ULONG written = 0;
        check(BCryptEncrypt(handle.get(), bytes(feedback), AES_BLOCK_SIZE, nullptr, nullptr, 0,
                            bytes(stream), AES_BLOCK_SIZE, &written, 0),
              "AES-128 block");
        const std::size_t count = std::min(AES_BLOCK_SIZE, data.size() - at);
        for (std::size_t i = 0; i < count; ++i) {
            out[at + i] = static_cast<char>(data[at + i] ^ stream[i]);
        }
        feedback = (encrypt ? std::string_view(out) : data).substr(at, AES_BLOCK_SIZE);
    }
    return out;
}

std::string sha256(std::string_view data) {
    const Hash hash = new_hash(sha256_provider(), {});
    hash_data(hash.get(), data);
    return finish_hash(hash.get());
}

struct Sha256::State {
    Hash hash = new_hash(sha256_provider(), {});
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
    hash_data(state_->hash.get(), data);
}

std::string Sha256::hex_digest() {
    return hex_text(finish_hash(state_->hash.get()));
}

std::string hmac_sha256(std::string_view key, std::string_view data) {
    // CNG refuses an empty HMAC key; HMAC pads any key to the block size with zero
    // bytes, so one zero byte is the same key.
    const std::string secret = key.empty() ? std::string(1, '\0') : std::string(key);
    const Hash hash = new_hash(hmac_provider(), secret);
    hash_data(hash.get(), data);
    return finish_hash(hash.get());
}

bool equal_secrets(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    volatile unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference = difference | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

std::string hkdf_sha256(std::string_view key, std::string_view salt, std::string_view info,
                        std::size_t length) {
    if (length == 0 || length > 255 * SHA256_SIZE) {
        throw ValueError("HKDF length must be between 1 and 8160 bytes");
    }
    const std::string prk = hmac_sha256(salt, key);
    std::string out;
    std::string block;
    for (unsigned counter = 1; out.size() < length; ++counter) {
        block = hmac_sha256(prk, block + std::string(info) + static_cast<char>(counter));
        out += block;
    }
    out.resize(length);
    return out;
}

GcmSealed aes_256_gcm_seal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                           std::string_view aad) {
    require_size(key, AES_256_KEY_SIZE, "AES-256 key");
    require_size(nonce, GCM_NONCE_SIZE, "GCM nonce");
    const Key handle = new_key(aes_gcm_provider(), key);
    GcmSealed sealed{std::string(plaintext.size(), '\0'), std::string(GCM_TAG_SIZE, '\0')};
    auto info = gcm_info(nonce, aad, sealed.tag);
    ULONG written = 0;
    check(BCryptEncrypt(handle.get(), plaintext.empty() ? nullptr : bytes(plaintext),
                        ulong_size(plaintext), &info, nullptr, 0,
                        sealed.ciphertext.empty() ? nullptr : bytes(sealed.ciphertext),
                        ulong_size(sealed.ciphertext), &written, 0),
          "AES-256-GCM encrypt");
    return sealed;
}

std::string aes_256_gcm_open(std::string_view key, std::string_view nonce,
                             std::string_view ciphertext, std::string_view tag,
                             std::string_view aad) {
    require_size(tag, GCM_TAG_SIZE, "GCM tag");
    require_size(key, AES_256_KEY_SIZE, "AES-256 key");
    require_size(nonce, GCM_NONCE_SIZE, "GCM nonce");
    const Key handle = new_key(aes_gcm_provider(), key);
    std::string expected(tag);
    auto info = gcm_info(nonce, aad, expected);
    std::string plaintext(ciphertext.size(), '\0');
    ULONG written = 0;
    const NTSTATUS status = BCryptDecrypt(
        handle.get(), ciphertext.empty() ? nullptr : bytes(ciphertext), ulong_size(ciphertext),
        &info, nullptr, 0, plaintext.empty() ? nullptr : bytes(plaintext), ulong_size(plaintext),
        &written, 0);
    if (status == AUTH_TAG_MISMATCH) {
        throw CryptoError("AES-256-GCM authentication failed");
    }
    check(status, "AES-256-GCM decrypt");
    return plaintext;
}

std::string random_bytes(std::size_t count) {
    std::string out(count, '\0');
    if (count > 0) {
        check(
            BCryptGenRandom(nullptr, bytes(out), ulong_size(out), BCRYPT_USE_SYSTEM_PREFERRED_RNG),
            "BCryptGenRandom");
    }
    return out;
}

}  // namespace tarvel::crypto
