#pragma once
// Data sealed to this machine: only a process on this machine opens it again. Linux:
// AES-256-GCM under a key derived from the machine key file and /etc/machine-id;
// Windows: DPAPI with machine scope. Blobs are bytes; the caller stores their text.
#include <string>
#include <string_view>

namespace tarvel::platform {

std::string seal_for_machine(std::string_view clear);
// Throws (ValueError, CryptoError or OSError) for a blob that does not open here:
// another machine's, a damaged one, or one whose key is gone.
std::string open_for_machine(std::string_view blob);

}  // namespace tarvel::platform
