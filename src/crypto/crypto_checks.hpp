#pragma once
// Helpers the portable part and each platform's primitives share.
#include <cstddef>
#include <string>
#include <string_view>

namespace tarvel::crypto {

// Throws ValueError "<what> must be <size> bytes" when the value has another size.
void require_size(std::string_view value, std::size_t size, std::string_view what);
std::string hex_text(std::string_view data);

}  // namespace tarvel::crypto
