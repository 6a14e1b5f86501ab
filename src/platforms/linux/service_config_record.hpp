#pragma once
// The JSON form of a service's configuration, the record that both service managers
// keep: the supervisor in its database, systemd in the unit file.
#include <nlohmann/json.hpp>

#include "platforms/base/service_manager.hpp"

namespace tarvel::platform {

nlohmann::ordered_json service_config_to_json(const ServiceConfig& config);
// Throws nlohmann::json::exception for a record that lacks a member or has a wrong type.
ServiceConfig service_config_from_json(const nlohmann::ordered_json& json);

}  // namespace tarvel::platform
