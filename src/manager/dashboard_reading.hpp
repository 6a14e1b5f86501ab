#pragma once
// What one dashboard refresh reads from the files and the service manager. Made off
// the UI thread; no widget is touched here.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clients/account_registry.hpp"
#include "core/clients/service_identity.hpp"
#include "core/engine/status_record.hpp"

namespace tarvel::core {
class ConfigFact;
}

namespace tarvel::manager {

struct ClientReading {
    core::ClientRecord client;
    // Unknown when the query failed.
    core::ServiceState service_state = core::ServiceState::Unknown;
    // status.json; the empty record (stale) when missing or unreadable.
    core::StatusRecord status;
    // The upload counters; none when they could not be read.
    std::optional<std::int64_t> total_uploaded;
    std::optional<std::string> last_cycle_timestamp;
};

// The selected client's user.ini.
struct SettingsReading {
    std::string email;
    bool has_token = false;
    bool schedule_enabled = true;
    std::string interval_minutes = "?";
    std::string base_path;
    // Why the client's settings could not be read; empty when they were.
    std::string error;
};

// base_dir of the client's own user.ini, read as a plain INI file; empty when unset or
// unreadable.
std::string own_base_dir(const std::string& id);

struct DashboardReading {
    std::vector<ClientReading> clients;
    std::string selected_id;
    ClientReading selected;
    SettingsReading settings;
    core::ServiceState monitor_state = core::ServiceState::Unknown;
    // The central status file; none when it could not be read.
    std::optional<nlohmann::ordered_json> central_status;
    std::string general_account;
    // The selected client's service account as its policy has it and as the service
    // manager has it; none when they could not be read.
    std::optional<core::AccountDescription> desired_account;
    std::string configured_account;
    std::chrono::system_clock::time_point now;
};

// Reads one refresh after another, for one caller at a time. Keeps the selected
// client's settings object and reloads it only when its user.ini changed.
class DashboardReader {
  public:
    using StateQuery = std::function<core::ServiceState(const std::string& client)>;

    // The query gives a client's service state, "monitor" the central service's; it may
    // throw. The legacy root stands in for the "default" client's upload base.
    DashboardReader(StateQuery query, std::filesystem::path legacy_root);
    ~DashboardReader();

    DashboardReading read(const std::vector<core::ClientRecord>& clients,
                          const std::string& selected_id);

  private:
    ClientReading read_client(const core::ClientRecord& client) const;
    core::ServiceState state_of(const std::string& client) const;
    SettingsReading read_settings(const std::string& id);

    StateQuery query_;
    std::filesystem::path legacy_root_;
    std::string settings_id_;
    std::optional<std::filesystem::file_time_type> settings_mtime_;
    std::unique_ptr<core::ConfigFact> settings_;
};

}  // namespace tarvel::manager
