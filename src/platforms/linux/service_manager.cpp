/*
 * Passes each service operation on to one of two backends, systemd or the product's own
 * supervisor. The choice is made anew on every call from the environment and the file system, and
 * nothing about it is stored here. Arguments, results and exceptions go through unchanged.
 */
#include "platforms/base/service_manager.hpp"

#include <cstdlib>

#include "platforms/base/service_backend.hpp"
#include "platforms/linux/scm/scm_service_backend.hpp"
#include "platforms/linux/service_database_dir.hpp"
#include "platforms/linux/systemd/systemd_service_backend.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

// systemd creates this folder early at boot; it is the test that sd_booted() makes.
constexpr std::string_view SYSTEMD_RUNTIME_DIR = "/run/systemd/system";

}  // namespace

bool uses_systemd() {
    const char* database = std::getenv("TARVEL_SCM_DIR");
    // A variable that is set but empty counts as not set, so the folder test below still decides.
    if (database != nullptr && *database != '\0') {
        return false;
    }
    // With the error code overload, a path that is missing or cannot be examined reads as "no
    // systemd" instead of throwing.
    std::error_code ec;
    return fs::is_directory(SYSTEMD_RUNTIME_DIR, ec);
}

// Both backends are built on the first call, whichever is chosen, and live until the program
// exits, so the returned reference stays valid between calls.
const ServiceBackend& machine_service_backend() {
    static const systemd::SystemdServiceBackend systemd_backend;
    static const scm::ScmServiceBackend supervisor_backend;
    if (uses_systemd()) {
        return systemd_backend;
    }
    return supervisor_backend;
}

void check_change_access() {
    machine_service_backend().check_change_access();
}

void create_service(std::string_view name, const ServiceConfig& config) {
    machine_service_backend().create_service(name, config);
}

void change_service_config(std::string_view name, const ServiceConfig& config) {
    machine_service_backend().change_service_config(name, config);
}

ServiceConfig query_service_config(std::string_view name) {
    return machine_service_backend().query_service_config(name);
}

ServiceStatus query_service_status(std::string_view name) {
    return machine_service_backend().query_service_status(name);
}

std::vector<std::string> list_services() {
    return machine_service_backend().list_services();
}

void start_service(std::string_view name, const fs::path& program) {
    machine_service_backend().start_service(name, program);
}

void stop_service(std::string_view name) {
    machine_service_backend().stop_service(name);
}

void delete_service(std::string_view name) {
    machine_service_backend().delete_service(name);
}

}  // namespace tarvel::platform
