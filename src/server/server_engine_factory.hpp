#pragma once
// What this build gives every engine it makes: the client's monitoring companion, which
// serves the client's own mail and SNMP settings and gives the status its "monitoring"
// member, and the update client of the maker's version manifest.
#include <memory>

#include "core/engine/engine_factory.hpp"

namespace tarvel::server {

class ServerEngineFactory final : public core::EngineFactory {
  public:
    std::unique_ptr<core::BaseServiceMonitoring> create_monitoring(
        core::HeadlessTarvel& engine) const override;
    std::unique_ptr<core::UpdateClient> create_update_client(
        core::ConfigFact& settings) const override;
};

}  // namespace tarvel::server
