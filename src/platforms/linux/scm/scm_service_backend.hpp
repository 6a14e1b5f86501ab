#pragma once
// The service manager where systemd does not run: the product's own supervisor, one
// process per running service, over the service database (service_database.hpp).
#include "platforms/base/service_backend.hpp"

namespace tarvel::platform::scm {

class ScmServiceBackend final : public ServiceBackend {
  public:
    void check_change_access() const override;
    void create_service(std::string_view name, const ServiceConfig& config) const override;
    void change_service_config(std::string_view name, const ServiceConfig& config) const override;
    ServiceConfig query_service_config(std::string_view name) const override;
    ServiceStatus query_service_status(std::string_view name) const override;
    std::vector<std::string> list_services() const override;
    void start_service(std::string_view name, const std::filesystem::path& program) const override;
    void stop_service(std::string_view name) const override;
    void delete_service(std::string_view name) const override;
};

}  // namespace tarvel::platform::scm
