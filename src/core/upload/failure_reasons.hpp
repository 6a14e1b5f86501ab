#pragma once
// Reasons the uploader gives a file it could not deliver, where the requeue decides
// from the text what happens to the file: the uploader writes them, the requeue
// matches them, and quarantine records keep them.
#include <array>
#include <string_view>

namespace tarvel::core {

// Begins the reason of a companion whose partner is missing; the partner's name follows.
inline constexpr std::string_view ORPHAN_COMPANION_REASON = "Orphan .dx_ file";
// The reason of every file that a set cancel event kept from being sent.
inline constexpr std::string_view UPLOAD_CANCELLED = "Upload cancelled";
// A file a crash left in staging that was not part of a request cut short while being
// sent: not an attempt, so it returns under the name it had.
inline constexpr std::string_view RECOVERED_UNSENT_REASON =
    "Recovered unsent file from Temp folder";
inline constexpr std::string_view OVERSIZED_REASON = "File exceeds maximum size limit (25MB)";
// A reason that holds one of these, in any letter case, marks a file too large ever to
// be taken: the uploader's own and the backend's.
inline constexpr std::array<std::string_view, 2> OVERSIZED_WORDS{"exceeds", "too large"};

}  // namespace tarvel::core
