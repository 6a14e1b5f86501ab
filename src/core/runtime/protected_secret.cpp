#include "core/runtime/protected_secret.hpp"

#include "common/error.hpp"
#include "common/log.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/protected_data.hpp"

namespace tarvel::core {

std::string protect(std::string_view clear) {
    if (clear.empty()) {
        return {};
    }
    return std::string(PROTECTED_PREFIX) + crypto::base64_encode(platform::seal_for_machine(clear));
}

std::string reveal(std::string_view protected_text) {
    if (protected_text.empty()) {
        return {};
    }
    if (!protected_text.starts_with(PROTECTED_PREFIX)) {
        throw ValueError(
            "Monitoring secrets must be protected with Windows DPAPI. Save them in the "
            "Manager.");
    }
    try {
        return platform::open_for_machine(
            crypto::base64_decode(protected_text.substr(PROTECTED_PREFIX.size())));
    } catch (const std::exception& e) {
        // Logged by kind only, as every failure near a secret is.
        log::debug("A protected value could not be revealed ({})", error_kind(e));
        throw ValueError("The protected value cannot be revealed on this machine.");
    }
}

}  // namespace tarvel::core
