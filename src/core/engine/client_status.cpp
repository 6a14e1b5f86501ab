/*
 * Turns a client's registry record, its service state and the status its engine last published
 * into one display record, and that record into JSON. The health verdict is settled first, since
 * the state text, the reachable and sign-in flags, the stale-engine message and the next upload
 * time depend on it. Nothing here reads a file or a clock: the caller passes in the record, the
 * token flag and the time.
 */
#include "core/engine/client_status.hpp"

#include <fmt/format.h>

#include "core/clients/service_control.hpp"
#include "core/runtime/edition.hpp"

namespace tarvel::core {
namespace {

using json = nlohmann::ordered_json;

std::string status_text(ServiceState service_state, bool healthy, const StatusRecord& record) {
    switch (service_state) {
        case ServiceState::NotInstalled:
            return "Not installed";
        case ServiceState::Running:
            if (!healthy) {
                return "Running, not responding yet";
            }
            return record.state == EngineState::Uploading ? "Running - uploading" : "Running";
        case ServiceState::Starting:
            return "Starting...";
        case ServiceState::Stopping:
            return "Stopping...";
        // An unknown state also reads as "Stopped"; the return after the switch covers both.
        case ServiceState::Stopped:
        case ServiceState::Unknown:
            break;
    }
    return "Stopped";
}

json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// A running service whose engine wrote a status once and has stopped writing it: it
// hangs, or it cannot write its data folder (a full disk).
std::optional<std::string> stale_error(const ClientRecord& client, const StatusRecord& record,
                                       std::chrono::system_clock::time_point now) {
    const auto age = record.heartbeat_age(now);
    if (!age) {
        return std::nullopt;
    }
    return fmt::format(
        "The engine has not written its status for {} s (last at {}): it hangs, or its data "
        "folder is full. Check the free space of the data folder and the service's log "
        "(journalctl -u {} under systemd, else syslog), then restart the service.",
        static_cast<long long>(*age), record.heartbeat, get_service_name(ClientId(client.id)));
}

}  // namespace

json ClientStatus::to_json() const {
    json status;
    status["id"] = id;
    status["name"] = name;
    status["service_state"] = std::string(state_name(service_state));
    // The local JSON object hides the member of the same name, hence the explicit this.
    status["status"] = this->status;
    status["healthy"] = healthy;
    status["signed_in"] = signed_in;
    status["reachable"] = reachable;
    status["last_cycle"] = last_cycle ? json{{"finished_at", last_cycle->finished_at},
                                             {"success", last_cycle->success},
                                             {"failed", last_cycle->failed}}
                                      : json(nullptr);
    status["failed_files"] = failed_files;
    status["last_error"] = optional_text(last_error);
    status["next_upload"] = optional_text(next_upload);
    return status;
}

ClientStatus client_status(const ClientRecord& client, ServiceState service_state,
                           const StatusRecord& record, bool has_token,
                           std::chrono::system_clock::time_point now) {
    ClientStatus status;
    status.id = client.id;
    status.name = client.name;
    status.service_state = service_state;
    // A fresh heartbeat alone is not enough: a service stopped moments ago may have left one
    // behind.
    status.healthy = service_state == ServiceState::Running && record.fresh(now);
    status.status = status_text(service_state, status.healthy, record);
    // While the engine does not answer, the stored token is trusted.
    status.reachable = !status.healthy || record.server_reachable;
    // With a stored token and auth_valid false, a healthy engine gives false but a stopped one
    // gives true; without a token the result is false either way.
    status.signed_in = has_token && (!status.healthy || record.auth_valid);
    // These three are copied whatever the health, so a stopped client still shows its last known
    // results.
    status.last_cycle = record.last_cycle;
    status.failed_files = record.failed_files;
    status.last_error = record.last_error;
    // Only a running service is checked, as an old heartbeat is normal for a stopped one. The
    // stale message goes before the recorded error, which may hold the cause.
    if (service_state == ServiceState::Running && !status.healthy) {
        if (const auto stale = stale_error(client, record, now)) {
            status.last_error =
                record.last_error ? fmt::format("{}; {}", *stale, *record.last_error) : *stale;
        }
    }
    // A time published by an engine that no longer answers is left out, as nothing shows that the
    // upload will happen.
    if (record.schedule_enabled && status.healthy) {
        status.next_upload = record.next_upload_time;
    }
    return status;
}

}  // namespace tarvel::core
