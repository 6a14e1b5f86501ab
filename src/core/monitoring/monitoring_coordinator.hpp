#pragma once
// The machine-wide monitoring of the monitor service. Every cycle it gathers what each
// client service publishes (status.json, service state, error journal, delivery
// history), serves it over SNMP and OpenMetrics as a machine summary and one row per
// client, mails new error records of every journal (those of a client with a mailer of
// its own when that mailer has not mailed them in time or its service is not running),
// each client's daily report and a notice of a newer version, and publishes its own
// status file in the global folder for the Server Manager. It never talks to a client
// process.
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
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/clients/service_control.hpp"
#include "core/monitoring/error_journal.hpp"
#include "core/monitoring/journal_claim.hpp"
#include "core/monitoring/metrics_endpoint.hpp"
#include "core/monitoring/monitoring_settings.hpp"
#include "core/monitoring/server_update_client.hpp"
#include "core/runtime/logging.hpp"
#include "snmp/mib.hpp"
#include "snmp/snmp_agent.hpp"

namespace tarvel::core {

inline constexpr std::string_view COORDINATOR_STATE_FILE = "coordinator-state.json";
inline constexpr std::chrono::seconds COORDINATOR_CYCLE{10};
inline constexpr std::chrono::seconds REPORT_RETRY{300};
inline constexpr std::chrono::seconds NOTICE_RETRY{300};
inline constexpr std::int64_t UNKNOWN_HEARTBEAT_AGE = 2147483647;
// How long a record waits for the client's own mailer before this service mails it.
inline constexpr std::chrono::minutes OWN_MAILER_GRACE{10};

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

struct CoordinatorClocks {
    Clock wall = std::chrono::system_clock::now;
    SteadyClock monotonic = std::chrono::steady_clock::now;
};

// What survives a restart of the monitor service (coordinator-state.json).
struct CoordinatorState {
    std::map<std::string, std::int64_t> indexes;
    JournalPositions offsets;
    std::int64_t last_sent = 0;
    std::map<std::string, std::string> reports_sent;
    std::string update_notified;
};

class MonitoringCoordinator {
  public:
    static constexpr std::string_view NAME = "MonitoringCoordinator";

    // Loads the state (a corrupt file throws), makes the update client over the global
    // settings.ini, takes its stored update and attaches the machine's error journal.
    explicit MonitoringCoordinator(CoordinatorClocks clocks = {});
    ~MonitoringCoordinator();
    MonitoringCoordinator(const MonitoringCoordinator&) = delete;
    MonitoringCoordinator& operator=(const MonitoringCoordinator&) = delete;

    // Cycles every COORDINATOR_CYCLE until the stop is requested, then closes the agent.
    // A failing cycle is logged and the next one runs.
    void run_forever(std::stop_token stop);
    void run_cycle();

    // The steps of a cycle, in the order it runs them.
    void reload();
    void refresh_clients();
    void write_status();
    void check_updates();
    void deliver_errors();
    void deliver_reports();
    void deliver_update();

    snmp::Metrics snapshot() const;
    snmp::MetricRows client_metrics() const;
    CoordinatorState state() const;
    std::string smtp_state() const;
    std::string snmp_state() const;
    std::string metrics_state() const;
    std::optional<UpdateInfo> known_update() const;
    // Waits for a running update check.
    void wait_for_update_check();

  private:
    snmp::Metrics client_row(const std::string& id, const std::string& name, std::int64_t index,
                             ServiceState service, std::int64_t start_type) const;
    // The rows of clients still in the registry, for the agent between two gathers.
    snmp::MetricRows current_rows();
    // A client's records in the mail under way, and the claim that keeps its own mailer
    // off them until their positions are stored.
    struct ClientRecords {
        JournalClaim claim;
        JournalBatch batch;
    };
    std::optional<ClientRecords> client_records(const std::string& id, std::size_t limit) const;
    bool overdue(const nlohmann::ordered_json& record, std::chrono::seconds interval) const;
    std::string display_name(const std::string& source) const;
    void save_state() const;
    bool due(const std::chrono::steady_clock::time_point& next) const;

    CoordinatorClocks clocks_;
    std::filesystem::path folder_;
    std::chrono::steady_clock::time_point made_at_;
    std::unique_ptr<ServerUpdateClient> update_client_;
    std::unique_ptr<snmp::SnmpAgent> agent_;
    std::optional<std::int64_t> applied_stamp_;
    monitoring_settings::Sections options_;
    std::map<std::string, std::string> names_;
    // The clients whose service ran at the last gather.
    std::set<std::string> running_;

    std::chrono::steady_clock::time_point next_error_attempt_{};
    std::chrono::steady_clock::time_point next_report_attempt_{};
    std::chrono::steady_clock::time_point next_notice_attempt_{};
    std::chrono::steady_clock::time_point next_update_check_{};

    // Read by the agent's thread and the update check's thread.
    mutable std::mutex mutex_;
    std::shared_ptr<ErrorJournal> journal_;
    CoordinatorState state_;
    snmp::MetricRows rows_;
    std::string smtp_state_ = "disabled";
    std::chrono::system_clock::time_point last_tick_;
    std::optional<UpdateInfo> known_update_;
    std::int64_t registry_stamp_ = -1;
    std::vector<std::string> registered_;

    std::atomic<bool> checking_{false};
    std::jthread update_thread_;
    // Last, so that it stops answering before what it reads goes away.
    std::unique_ptr<MetricsEndpoint> metrics_;
};

}  // namespace tarvel::core
