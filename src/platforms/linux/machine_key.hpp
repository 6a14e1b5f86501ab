#pragma once
// The key that binds secrets to a Linux machine (see protected_data.cpp).
#include <string>

namespace tarvel::platform {

// The bytes of the machine key file ($TARVEL_MACHINE_KEY or
// /etc/brovik-tarvel/machine.key), created with 32 random bytes on first use.
std::string machine_key_bytes();
// The machine identifier that salts the key derivation; empty when missing.
std::string machine_id();

}  // namespace tarvel::platform
