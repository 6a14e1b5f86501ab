/*
 * Translates between Endpoint values and their short names, with the switch in endpoint_name as
 * the one place where the names are written.
 */
#include "endpoint.hpp"

namespace tarvel::standin {

std::string_view endpoint_name(Endpoint endpoint) {
    switch (endpoint) {
        case Endpoint::VALIDATE:
            return "validate";
        case Endpoint::PROFILES:
            return "profiles";
        case Endpoint::INITIATE:
            return "initiate";
        case Endpoint::TOKEN:
            return "token";
        case Endpoint::UPLOAD:
            return "upload";
        case Endpoint::DEACTIVATE:
            return "deactivate";
        case Endpoint::CONFIRM:
            return "confirm";
        case Endpoint::FOLDERS:
            return "folders";
        case Endpoint::VERSIONS:
            return "versions";
    }
    return "unknown";
}

// Searches by comparing names, which are case-sensitive, so an endpoint missing from ALL_ENDPOINTS
// would never be found here.
std::optional<Endpoint> endpoint_from_name(std::string_view name) {
    for (const Endpoint endpoint : ALL_ENDPOINTS) {
        if (endpoint_name(endpoint) == name) {
            return endpoint;
        }
    }
    return std::nullopt;
}

}  // namespace tarvel::standin
