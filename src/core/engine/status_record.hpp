#pragma once
// The record an engine publishes in its client's status.json: written whole by the
// engine at every state change and heartbeat, read by the command line's --status, the
// monitoring coordinator and the Server Manager. A reader takes a malformed file member
// by member, so one bad member never hides the others; a heartbeat of
// STATUS_STALE_SECONDS or older means the engine does not answer.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/signin/activation_recovery.hpp"

namespace tarvel::core {

inline constexpr std::chrono::seconds STATUS_STALE_SECONDS{60};

// What an engine is doing.
enum class EngineState { Starting, Idle, Uploading, Stopping, Stopped };

// "starting", "idle", "uploading", "stopping", "stopped": the texts of status.json.
std::string_view state_name(EngineState state);
// The state the text names; none for any other text.
std::optional<EngineState> engine_state_named(std::string_view text);

// The last finished upload cycle.
struct CycleSummary {
    std::string finished_at;
    std::int64_t success = 0;
    std::int64_t failed = 0;

    bool operator==(const CycleSummary&) const = default;
};

// The upload counters of the client's metrics.json.
struct UploadTotals {
    std::int64_t total_uploaded = 0;
    std::int64_t total_failed = 0;
    std::optional<std::string> timestamp;
    // Absent before the first cycle that counted.
    std::optional<std::int64_t> success_last_cycle;
    std::optional<std::int64_t> failed_last_cycle;
    std::optional<std::int64_t> staged_last_cycle;

    bool operator==(const UploadTotals&) const = default;
};

// What the client's monitoring companion tells of its mail and agent.
struct MonitoringStatus {
    std::string configuration = "ready";
    std::string smtp;
    std::optional<std::int64_t> smtp_last_sent;
    std::string snmp;
    std::int64_t error_count = 0;
    std::string last_error;
    std::int64_t last_error_at = 0;
    std::string last_action;
    std::int64_t last_action_at = 0;
    std::string update_mail;

    bool operator==(const MonitoringStatus&) const = default;
};

// The members of status.json, in the order they are written. The defaults are what a
// reader assumes for a member the file lacks.
struct StatusRecord {
    int pid = 0;
    std::string windows_account;
    std::string version;
    // None when the file names no state, or one of no known name.
    std::optional<EngineState> state;
    std::string started_at;
    std::string heartbeat;
    bool server_reachable = true;
    bool auth_valid = false;
    bool activation_required = false;
    // None is written as an empty object, and read from one.
    std::optional<ReactivationStatus> reactivation;
    std::string email;
    std::string base_path;
    bool schedule_enabled = true;
    int interval_minutes = 0;
    std::optional<std::string> last_upload_time;
    std::optional<std::string> next_upload_time;
    std::optional<CycleSummary> last_cycle;
    std::int64_t failed_files = 0;
    std::optional<std::string> pending_update;
    std::optional<std::string> update_url;
    std::optional<std::string> update_last_checked;
    std::optional<std::string> update_check_error;
    std::optional<std::string> last_error;
    std::optional<UploadTotals> statistics;
    bool statistics_valid = false;
    std::optional<MonitoringStatus> monitoring;

    nlohmann::ordered_json to_json() const;
    // Never throws: a member that is missing, null or of another type gives its
    // default, except that a truth value of another type reads as false; the same holds
    // inside the reactivation, statistics and monitoring objects.
    static StatusRecord from_json(const nlohmann::ordered_json& record);

    // Seconds from the heartbeat to now, negative for a heartbeat ahead of the clock;
    // none when it is missing or unreadable.
    std::optional<double> heartbeat_age(std::chrono::system_clock::time_point now) const;
    // The heartbeat is younger than STATUS_STALE_SECONDS; one ahead of the clock counts
    // as fresh.
    bool fresh(std::chrono::system_clock::time_point now) const;
};

// The typed forms of the objects that the engine's companions report and status.json
// holds, member by member as from_json reads them; none for an object without members
// or a value that is no object.
std::optional<UploadTotals> upload_totals(const nlohmann::ordered_json& object);
std::optional<MonitoringStatus> monitoring_status(const nlohmann::ordered_json& object);

// "2024-05-14T09:30:12": the local time of the moment to the second, without zone, as
// the record's times are written.
std::string status_time(std::chrono::system_clock::time_point time);

// Writes the record into STATUS_TEMP_NAME beside the file, which then takes the file's
// place in one rename, so readers see a whole record. Throws OSError when it cannot.
void write_status_file(const std::filesystem::path& file, const StatusRecord& record);
// The record in the file; an empty record (no heartbeat, so stale) when the file is
// missing, unreadable or not a JSON object.
StatusRecord read_status_file(const std::filesystem::path& file);

}  // namespace tarvel::core
