#pragma once
// What the composition root gives every engine it builds: the client's monitoring
// companion and its update client. The engine never picks them itself, so a build
// with monitoring or an update client hands them in without the engine changing.
#include <memory>

#include "core/engine/base_service_monitoring.hpp"
#include "core/upload/update_client.hpp"

namespace tarvel::core {

class ConfigFact;
class HeadlessTarvel;

class EngineFactory {
  public:
    virtual ~EngineFactory() = default;
    // Called once the engine has loaded its settings; never null.
    virtual std::unique_ptr<BaseServiceMonitoring> create_monitoring(
        HeadlessTarvel& engine) const = 0;
    // None when the build has no update client for these settings.
    virtual std::unique_ptr<UpdateClient> create_update_client(ConfigFact& settings) const = 0;
};

// The companions of a build without monitoring and update checks.
class NullEngineFactory final : public EngineFactory {
  public:
    std::unique_ptr<BaseServiceMonitoring> create_monitoring(HeadlessTarvel&) const override {
        return std::make_unique<NullServiceMonitoring>();
    }
    std::unique_ptr<UpdateClient> create_update_client(ConfigFact&) const override {
        return nullptr;
    }
};

}  // namespace tarvel::core
