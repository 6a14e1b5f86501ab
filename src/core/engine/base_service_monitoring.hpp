#pragma once
// The monitoring companion of one client's engine: it records the service's actions,
// applies the client's own mail and SNMP settings, mails update notices and adds its
// part to the engine's status file. The engine reaches it only through this
// interface, so it runs the same whether monitoring is present or not.
#include <optional>
#include <string_view>

#include "core/engine/status_record.hpp"
#include "core/upload/update_client.hpp"

namespace tarvel::core {

class BaseServiceMonitoring {
  public:
    virtual ~BaseServiceMonitoring() = default;
    // "upload_cycle", "service_stop" or the name of a command file.
    virtual void action(std::string_view name) = 0;
    // Applies the settings again after the engine reloaded user.ini.
    virtual void reload() = 0;
    // Offered each update a check found and, after every reload, the pending one.
    virtual void notify_update(const std::optional<UpdateInfo>& update) = 0;
    // The "monitoring" member of status.json; none from a build without monitoring.
    virtual std::optional<MonitoringStatus> status() const = 0;
    // Stops what the settings started; called at shutdown and after a failed start.
    virtual void close() = 0;
};

// Monitoring that does nothing and reports an empty status, for builds without it.
class NullServiceMonitoring final : public BaseServiceMonitoring {
  public:
    void action(std::string_view) override {}
    void reload() override {}
    void notify_update(const std::optional<UpdateInfo>&) override {}
    std::optional<MonitoringStatus> status() const override { return std::nullopt; }
    void close() override {}
};

}  // namespace tarvel::core
