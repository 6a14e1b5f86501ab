// What every platform shares: the texts (hexadecimal, Base64, UUID) over the
// platform's primitives in linux/ or windows/.
#include "crypto/crypto.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "crypto/crypto_checks.hpp"

namespace tarvel::crypto {

namespace {

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    const auto pos = BASE64_ALPHABET.find(c);
    // 'A' gives 0 and '/' gives 63. '=' is not in the alphabet and gives -1, which is how the
    // decoder catches padding in the wrong place.
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

}  // namespace

void require_size(std::string_view value, std::size_t size, std::string_view what) {
    if (value.size() != size) {
        throw ValueError(fmt::format("{} must be {} bytes", what, size));
    }
}

std::string hex_text(std::string_view data) {
    std::string hex;
    hex.reserve(data.size() * 2);
    // Read as unsigned so that byte 0xE3 prints as e3; where char is signed it would be formatted
    // as a negative number.
    for (const unsigned char c : data) {
        hex += fmt::format("{:02x}", c);
    }
    return hex;
}

std::string sha256_hex(std::string_view data) {
    return hex_text(sha256(data));
}

std::string aes_128_cfb_encrypt(std::string_view key, std::string_view iv, std::string_view data) {
    return aes_128_cfb(true, key, iv, data);
}

std::string aes_128_cfb_decrypt(std::string_view key, std::string_view iv, std::string_view data) {
    return aes_128_cfb(false, key, iv, data);
}

std::string base64_encode(std::string_view data) {
    std::string text;
    text.reserve(4 * ((data.size() + 2) / 3));
    for (std::size_t in = 0; in < data.size(); in += 3) {
        const std::size_t count = std::min<std::size_t>(3, data.size() - in);
        std::uint32_t group = 0;
        for (std::size_t i = 0; i < 3; ++i) {
            const auto byte = i < count ? static_cast<unsigned char>(data[in + i]) : 0U;
            group = (group << 8) | byte;
        }
        for (std::size_t i = 0; i < 4; ++i) {
            text += i <= count ? BASE64_ALPHABET[(group >> (18 - 6 * i)) & 0x3F] : '=';
        }
    }
    return text;
}

// Strict: no blanks, and padding told apart from encoded zero bytes.
std::string base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) {
        throw ValueError("Invalid Base64 text: length is not a multiple of 4");
    }
    std::size_t padding = 0;
    // At most two '=' are stripped. Any further one, as in "A===" or "====", stays in the text and
    // fails the alphabet check below.
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') {
        ++padding;
    }
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text.substr(0, text.size() - padding)) {
        const int value = base64_value(c);
        if (value < 0) {
            throw ValueError("Invalid Base64 text: unexpected character");
        }
        // Each character adds 6 bits and a byte is taken off once 8 are there. For "TQ==", T is 19
        // and Q is 16, so the buffer holds 1232 with 12 bits; shifting by the 4 left over gives
        // 77, the letter M. Used bits need no clearing, as the mask with 0xFF ignores them.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, or two different texts would decode alike.
    if ((buffer & ((1U << bits) - 1)) != 0) {
        // "TQ==" leaves four zero bits and passes; "TR==" would give the same byte M but leaves a
        // 1, so it is refused.
        throw ValueError("Invalid Base64 text: non-zero padding bits");
    }
    return out;
}

std::string uuid4() {
    std::string raw = random_bytes(16);
    // The high four bits of byte 6 become the version, 4, and the top two bits of byte 8 become
    // the variant, binary 10. A byte of 0xFF turns into 0x4F in the first place and 0xBF in the
    // second; the other 122 bits stay random.
    raw[6] = static_cast<char>((raw[6] & 0x0F) | 0x40);
    raw[8] = static_cast<char>((raw[8] & 0x3F) | 0x80);
    std::string text;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += fmt::format("{:02x}", static_cast<unsigned char>(raw[i]));
    }
    return text;
}

}  // namespace tarvel::crypto
