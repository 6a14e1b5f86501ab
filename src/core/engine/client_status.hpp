#pragma once
// What the dashboard and the command line's --status show for one client: its
// service state, what its engine last published and whether user.ini holds a token.
// The engine's own flags count only while its heartbeat is fresh.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/engine/status_record.hpp"

namespace tarvel::core {

struct ClientStatus {
    std::string id;
    std::string name;
    ServiceState service_state = ServiceState::Unknown;
    // The dashboard's state text: "Running", "Running - uploading", "Stopped" ...
    std::string status;
    bool healthy = false;
    bool signed_in = false;
    bool reachable = true;
    std::optional<CycleSummary> last_cycle;
    std::int64_t failed_files = 0;
    std::optional<std::string> last_error;
    std::optional<std::string> next_upload;

    // Members in the order above; absent texts and cycles are null.
    nlohmann::ordered_json to_json() const;
};

ClientStatus client_status(const ClientRecord& client, ServiceState service_state,
                           const StatusRecord& record, bool has_token,
                           std::chrono::system_clock::time_point now);

}  // namespace tarvel::core
