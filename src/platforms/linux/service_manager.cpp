#include "platforms/base/service_manager.hpp"

#include <cstdlib>

#include "platforms/linux/service_backends.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

// systemd creates this folder early at boot; it is the test that sd_booted() makes.
constexpr std::string_view SYSTEMD_RUNTIME_DIR = "/run/systemd/system";

}  // namespace

bool uses_systemd() {
    const char* database = std::getenv("TARVEL_SCM_DIR");
    if (database != nullptr && *database != '\0') {
        return false;
    }
    std::error_code ec;
    return fs::is_directory(SYSTEMD_RUNTIME_DIR, ec);
}

void check_change_access() {
    uses_systemd() ? systemd::check_change_access() : scm::check_change_access();
}

void create_service(std::string_view name, const ServiceConfig& config) {
    uses_systemd() ? systemd::create_service(name, config) : scm::create_service(name, config);
}

void change_service_config(std::string_view name, const ServiceConfig& config) {
    uses_systemd() ? systemd::change_service_config(name, config)
                   : scm::change_service_config(name, config);
}

ServiceConfig query_service_config(std::string_view name) {
    return uses_systemd() ? systemd::query_service_config(name) : scm::query_service_config(name);
}

ServiceStatus query_service_status(std::string_view name) {
    return uses_systemd() ? systemd::query_service_status(name) : scm::query_service_status(name);
}

std::vector<std::string> list_services() {
    return uses_systemd() ? systemd::list_services() : scm::list_services();
}

void start_service(std::string_view name, const fs::path& program) {
    uses_systemd() ? systemd::start_service(name, program) : scm::start_service(name, program);
}

void stop_service(std::string_view name) {
    uses_systemd() ? systemd::stop_service(name) : scm::stop_service(name);
}

void delete_service(std::string_view name) {
    uses_systemd() ? systemd::delete_service(name) : scm::delete_service(name);
}

}  // namespace tarvel::platform
