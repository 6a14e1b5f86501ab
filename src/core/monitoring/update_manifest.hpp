#pragma once
// The maker's version manifest on the download host: the one line that names the
// server installer, the rules its address must keep, and how server versions compare.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "core/upload/update_client.hpp"

namespace tarvel::core {

inline constexpr std::string_view MANIFEST_PATH = "/software/Latest_Versions.txt";
inline constexpr std::uint64_t MANIFEST_LIMIT_BYTES = 131072;

// Major, minor, patch, 1 for a release and 0 for a release candidate, the candidate's
// number (0 for a release): a release sorts after its candidates.
using VersionKey = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t, int, std::uint64_t>;

// "1.2.3", "1.2.3RC1" or "1.2.3.rc1". Throws ValueError "Invalid Tarvel Server version."
// for any other text.
VersionKey version_key(std::string_view version);
// True when the version is valid and newer than this program's.
bool is_newer_than_program(std::string_view version);

// The host name of an address, without user information and port; empty when the
// address has none.
std::string host_name(std::string_view url);

// The version and installer address of the one "Tarvel_Server:" entry, whose address
// must be an https address on exactly the download host without port, user information,
// query or fragment, naming an installer file with a supported version. Throws
// ValueError with the refusal's text.
UpdateInfo parse_manifest(std::string_view text, std::string_view download_host);

}  // namespace tarvel::core
