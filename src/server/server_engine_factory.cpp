#include "server/server_engine_factory.hpp"

#include "core/engine/headless_engine.hpp"
#include "core/monitoring/server_update_client.hpp"
#include "core/monitoring/service_monitoring.hpp"

namespace tarvel::server {

// The engine makes its update client first, and both the client and the settings
// outlive the companion.
std::unique_ptr<core::BaseServiceMonitoring> ServerEngineFactory::create_monitoring(
    core::HeadlessTarvel& engine) const {
    return std::make_unique<core::ServiceMonitoring>(
        engine.client().id, engine.settings(), engine.update_client(),
        [&engine] { return engine.monitoring_status_snapshot(); });
}

std::unique_ptr<core::UpdateClient> ServerEngineFactory::create_update_client(
    core::ConfigFact& settings) const {
    return core::create_update_client(settings);
}

}  // namespace tarvel::server
