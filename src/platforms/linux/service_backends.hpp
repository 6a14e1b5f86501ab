#pragma once
// The two service managers behind platforms/base/service_manager.hpp: the product's own
// service supervisor (scm/) and systemd (systemd/). Each has the whole interface, with
// the same meaning and the same Windows error codes; service_manager.cpp chooses one.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platforms/base/service_manager.hpp"

namespace tarvel::platform::scm {

void check_change_access();
void create_service(std::string_view name, const ServiceConfig& config);
void change_service_config(std::string_view name, const ServiceConfig& config);
ServiceConfig query_service_config(std::string_view name);
ServiceStatus query_service_status(std::string_view name);
std::vector<std::string> list_services();
void start_service(std::string_view name, const std::filesystem::path& program);
void stop_service(std::string_view name);
void delete_service(std::string_view name);

}  // namespace tarvel::platform::scm

namespace tarvel::platform::systemd {

void check_change_access();
void create_service(std::string_view name, const ServiceConfig& config);
void change_service_config(std::string_view name, const ServiceConfig& config);
ServiceConfig query_service_config(std::string_view name);
ServiceStatus query_service_status(std::string_view name);
std::vector<std::string> list_services();
void start_service(std::string_view name, const std::filesystem::path& program);
void stop_service(std::string_view name);
void delete_service(std::string_view name);

}  // namespace tarvel::platform::systemd
