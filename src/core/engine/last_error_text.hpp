#pragma once
// The texts of the engine's last error that say more than one error's own text: why
// uploads pause while the archive server cannot be reached, and many problems at once.
#include <optional>
#include <string>
#include <vector>

namespace tarvel::core {

// The most problems one last error names; the others are counted, so that a cycle in
// which a thousand files fail does not make status.json a megabyte, rewritten every 15
// seconds.
inline constexpr std::size_t LAST_ERROR_TEXTS = 5;

// What to check while the archive server cannot be reached; failure_kind is the kind of
// the transport error ("SSLError", ...), none when the server did not answer.
std::string unreachable_text(const std::optional<std::string>& failure_kind);

// The texts, each once, joined by "; ": the first LAST_ERROR_TEXTS and "and N more".
std::string joined_problems(const std::vector<std::string>& texts);

}  // namespace tarvel::core
