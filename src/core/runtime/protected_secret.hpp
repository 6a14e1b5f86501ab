#pragma once
// Machine-bound protection of the secrets kept on disk ("dpapi:" + Base64 of the blob).
#include <string>
#include <string_view>

namespace tarvel::core {

inline constexpr std::string_view PROTECTED_PREFIX = "dpapi:";

// Empty text stays empty.
std::string protect(std::string_view clear);
// Throws ValueError for clear text and for a blob that does not open on this machine.
std::string reveal(std::string_view protected_text);

}  // namespace tarvel::core
