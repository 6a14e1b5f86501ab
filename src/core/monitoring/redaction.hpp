#pragma once
// Strips secrets from any text before it is stored or mailed.
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::core {

inline constexpr std::string_view REDACTED = "[redacted]";
inline constexpr std::size_t REDACTED_TEXT_LIMIT = 3000;

// In this order: every known secret (longest first); the value after "bearer" and
// white space; the value after oauth_token, token, password, authorization, authkey or
// privkey (also ending a longer word) and "=" or ":"; then the first 3000 characters.
// A value runs to the next white space, "," or ";".
std::string redact(std::string_view text, const std::vector<std::string>& secrets = {});

}  // namespace tarvel::core
