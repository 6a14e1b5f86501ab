#pragma once
// The calls the standin answers, by the short names the control endpoint uses.
#include <array>
#include <optional>
#include <string_view>

namespace tarvel::standin {

enum class Endpoint {
    VALIDATE,
    PROFILES,
    INITIATE,
    TOKEN,
    UPLOAD,
    DEACTIVATE,
    CONFIRM,
    FOLDERS,
    VERSIONS
};

inline constexpr std::array ALL_ENDPOINTS{
    Endpoint::VALIDATE, Endpoint::PROFILES, Endpoint::INITIATE,
    Endpoint::TOKEN,    Endpoint::UPLOAD,   Endpoint::DEACTIVATE,
    Endpoint::CONFIRM,  Endpoint::FOLDERS,  Endpoint::VERSIONS};

// "validate", "profiles", "initiate", "token", "upload", "deactivate", "confirm",
// "folders", "versions".
std::string_view endpoint_name(Endpoint endpoint);
std::optional<Endpoint> endpoint_from_name(std::string_view name);

}  // namespace tarvel::standin
