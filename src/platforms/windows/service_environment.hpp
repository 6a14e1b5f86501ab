#pragma once
// The settings that a service finds in its environment, kept in the service's own key of
// the registry as the "Environment" value ("NAME=value" strings). The service process
// takes them into its environment itself when it connects to the SCM: not every system's
// SCM hands that value down.
#include <map>
#include <string>
#include <string_view>

namespace tarvel::platform {

// Replaces the service's settings; none removes the value. Throws ServiceError.
void write_service_environment(std::string_view service,
                               const std::map<std::string, std::string>& environment);
// Nothing when the service has none. Throws ServiceError.
std::map<std::string, std::string> read_service_environment(std::string_view service);

}  // namespace tarvel::platform
