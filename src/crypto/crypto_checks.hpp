#pragma once
// Helpers the portable part and each platform's primitives share.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel::crypto {

// Throws ValueError "<what> must be <size> bytes" when the value has another size.
void require_size(std::string_view value, std::size_t size, std::string_view what);
std::string hex_text(std::string_view data);
// The platform's AES-128-CFB; the public functions of crypto.hpp name the direction.
std::string aes_128_cfb(bool encrypt, std::string_view key, std::string_view iv,
                        std::string_view data);

}  // namespace tarvel::crypto
