#pragma once
// One kind of service manager behind the functions of service_manager.hpp, with their
// meaning and their Windows error codes. A platform has one backend per kind of service
// manager it can meet and chooses among them in machine_service_backend().
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platforms/base/service_manager.hpp"

namespace tarvel::platform {

class ServiceBackend {
  public:
    virtual ~ServiceBackend() = default;
    virtual void check_change_access() const = 0;
    virtual void create_service(std::string_view name, const ServiceConfig& config) const = 0;
    virtual void change_service_config(std::string_view name,
                                       const ServiceConfig& config) const = 0;
    virtual ServiceConfig query_service_config(std::string_view name) const = 0;
    virtual ServiceStatus query_service_status(std::string_view name) const = 0;
    virtual std::vector<std::string> list_services() const = 0;
    virtual void start_service(std::string_view name,
                               const std::filesystem::path& program) const = 0;
    virtual void stop_service(std::string_view name) const = 0;
    virtual void delete_service(std::string_view name) const = 0;
};

// The backend of the service manager this machine uses now. Asked on every call: the
// choice may follow the environment, which a test changes.
const ServiceBackend& machine_service_backend();

}  // namespace tarvel::platform
