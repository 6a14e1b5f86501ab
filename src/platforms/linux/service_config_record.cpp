/*
 * Turns a service configuration into an ordered JSON record and back. Both functions spell out the
 * same member names, so a change to one needs the same change in the other. Durations travel as
 * bare integer counts, with the unit kept in the member's name.
 */
#include "platforms/linux/service_config_record.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarvel::platform {
using nlohmann::ordered_json;

ordered_json service_config_to_json(const ServiceConfig& config) {
    // Starting from an explicit array makes a configuration without delays write [] rather than
    // null.
    ordered_json delays = ordered_json::array();
    for (const auto delay : config.failure_actions.restart_delays) {
        delays.push_back(delay.count());
    }
    return {
        {"command_line", config.command_line},
        {"display_name", config.display_name},
        {"description", config.description},
        {"start_type", config.start_type},
        {"delayed_auto_start", config.delayed_auto_start},
        {"account", config.account},
        {"failure_actions",
         {{"reset_period_seconds", config.failure_actions.reset_period.count()},
          {"restart_delays_ms", delays},
          {"on_non_crash_failures", config.failure_actions.on_non_crash_failures}}},
        {"environment", config.environment},
        {"log_folder", config.log_folder},
    };
}

ServiceConfig service_config_from_json(const ordered_json& json) {
    ServiceConfig config;
    config.command_line = json.at("command_line").get<std::string>();
    config.display_name = json.at("display_name").get<std::string>();
    config.description = json.at("description").get<std::string>();
    config.start_type = json.at("start_type").get<ServiceStartType>();
    config.delayed_auto_start = json.at("delayed_auto_start").get<bool>();
    config.account = json.at("account").get<std::string>();
    const auto& actions = json.at("failure_actions");
    config.failure_actions.reset_period =
        std::chrono::seconds(actions.at("reset_period_seconds").get<std::int64_t>());
    for (const auto& delay : actions.at("restart_delays_ms")) {
        // The bare count becomes a duration again, so a delay written as 5000 reads back as 5000,
        // and the order of the delays is kept.
        config.failure_actions.restart_delays.emplace_back(delay.get<std::int64_t>());
    }
    config.failure_actions.on_non_crash_failures = actions.at("on_non_crash_failures").get<bool>();
    // Members added later are optional, so a record written before them still reads.
    config.environment =
        json.value("environment", ordered_json::object()).get<std::map<std::string, std::string>>();
    // A missing log_folder reads as an empty string, but one that is present with another type
    // still throws.
    config.log_folder = json.value("log_folder", std::string());
    return config;
}

}  // namespace tarvel::platform
