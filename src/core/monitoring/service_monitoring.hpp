#pragma once
// The monitoring companion of one client service: it serves the client's own (not
// inherited) mail and SNMP settings from inside the service, with an error mailer on
// the process's logger that also counts the client's errors, and an SNMP agent with
// the client's metrics. It keeps the client's error journal supplied with the secrets to
// redact, records the last service action, mails update notices when the client mails
// on its own, and gives the "monitoring" member of status.json. Inherited sections are
// served by the monitor service, so nothing is mailed or served twice.
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/engine/base_service_monitoring.hpp"
#include "core/monitoring/error_mail.hpp"
#include "core/runtime/client_context.hpp"
#include "core/upload/update_client.hpp"
#include "snmp/mib.hpp"

namespace tarvel::snmp {
class SnmpAgent;
}

namespace tarvel::core {

class ConfigFact;

inline constexpr std::string_view UPDATE_MAIL_TEXT =
    "An administrator can download and install this update. Read the release notes and "
    "preserve the existing Brovik folder during setup.";

// The engine's last published status record; an empty object before the first.
using LastStatus = std::function<nlohmann::ordered_json()>;

class ServiceMonitoring final : public BaseServiceMonitoring {
  public:
    // Applies the settings at once. The settings object and the update client (none
    // when the engine has none) must outlive the companion; the settings are read only
    // by the constructor and reload, which the engine calls under its engine lock. The
    // mailers measure their interval on the clock.
    ServiceMonitoring(
        ClientId client, ConfigFact& settings, UpdateClient* updates, LastStatus last_status,
        ErrorMailer::SteadyClock clock = [] { return std::chrono::steady_clock::now(); });
    ~ServiceMonitoring() override;
    ServiceMonitoring(const ServiceMonitoring&) = delete;
    ServiceMonitoring& operator=(const ServiceMonitoring&) = delete;

    void action(std::string_view name) override;
    // Closes mailer and agent, then makes new ones from the client's settings. The new
    // mailer continues the old one's counts and next attempt. Settings that do not
    // apply leave both closed and the configuration state "failed: <kind>".
    void reload() override;
    void notify_update(const std::optional<UpdateInfo>& update) override;
    std::optional<MonitoringStatus> status() const override;
    void close() override;

    // The client's metrics for its own agent; called on the agent's thread.
    snmp::Metrics snapshot() const;

  private:
    struct Applied;

    void close_components();
    Applied apply();
    void install(Applied applied);
    void send_update_mail(const UpdateInfo& update, const monitoring_settings::Section& smtp,
                          std::stop_token stop);
    MonitoringStatus status_locked() const;

    ConfigFact& settings_;
    UpdateClient* updates_;
    LastStatus last_status_;
    ErrorMailer::SteadyClock clock_;
    ClientId client_;
    std::chrono::steady_clock::time_point started_;

    // Guards the fields below; never held while a component starts or stops.
    mutable std::mutex mutex_;
    std::shared_ptr<ErrorMailer> mailer_;
    std::shared_ptr<snmp::SnmpAgent> agent_;
    // Mailer and agent are open; closed ones stay for their last states.
    bool running_ = false;
    std::optional<std::map<std::string, bool>> inherited_;
    std::vector<std::string> secrets_;
    std::filesystem::path base_path_;
    std::string last_action_ = "service_start";
    std::int64_t last_action_at_;
    std::string configuration_ = "ready";
    std::string update_mail_ = "idle";
    // What a closed mailer left for the next one, while no mailer runs.
    MailerCarry carry_;

    // Held while an update mail is on its way, so that at most one is.
    std::atomic<bool> update_mail_busy_ = false;
    std::jthread update_mail_thread_;
};

}  // namespace tarvel::core
