/*
 * Converts a StatusRecord to ordered JSON and back, and moves that JSON to and from the status
 * file. Writing runs through to_json and its helpers for the optional parts, then through
 * write_status_file, which swaps the new file in by rename. Reading runs through read_status_file
 * into from_json, whose typed getters all rest on member(), so a wrong type turns into a default
 * instead of an exception. The two directions mirror each other: a key, default or state name
 * changed on one side needs the same change on the other.
 */
#include "core/engine/status_record.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>
#include <utility>

#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/path_text.hpp"
#include "core/runtime/data_layout.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// Null counts as missing, so the getters below test a single pointer. On a value that is no
// object, find gives end() and the result is nullptr as well. The pointer leads into the record
// and is valid no longer than it.
const json* member(const json& record, std::string_view key) {
    const auto value = record.find(key);
    return value == record.end() || value->is_null() ? nullptr : &*value;
}

// The fallback covers only a missing or null member: with missing set to true, null gives true,
// while the number 1 or the text "true" gives false.
bool truth(const json& record, std::string_view key, bool missing) {
    const json* value = member(record, key);
    if (value == nullptr) {
        return missing;
    }
    return value->is_boolean() && value->get<bool>();
}

// Gives 0 for a missing member or another type. A number written with a fraction is another type:
// 12 reads as 12, but 12.0 reads as 0.
template <class Integer>
Integer integer(const json& record, std::string_view key) {
    const json* value = member(record, key);
    return value != nullptr && value->is_number_integer() ? value->get<Integer>() : Integer{};
}

std::optional<std::string> text(const json& record, std::string_view key) {
    const json* value = member(record, key);
    return value != nullptr && value->is_string() ? std::optional(value->get<std::string>())
                                                  : std::nullopt;
}

json optional_text(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

// Asks only for an object, unlike object() below: {} gives a summary with an empty time and zero
// counts, while null, which to_json writes when there was no cycle, gives none.
std::optional<CycleSummary> cycle_summary(const json& record) {
    const json* cycle = member(record, "last_cycle");
    if (cycle == nullptr || !cycle->is_object()) {
        return std::nullopt;
    }
    return CycleSummary{text(*cycle, "finished_at").value_or(""),
                        integer<std::int64_t>(*cycle, "success"),
                        integer<std::int64_t>(*cycle, "failed")};
}

// An object with members; none for anything else.
const json* object(const json& record) {
    // An absent reactivation, statistics or monitoring is written as {}, so an empty object has to
    // read as absent and not as a status full of defaults.
    return record.is_object() && !record.empty() ? &record : nullptr;
}

// The null is static because a reference is returned; a local one would be gone before the caller
// reads it. object() then turns that null into none.
const json& member_or_null(const json& record, std::string_view key) {
    static const json none;
    const json* value = member(record, key);
    return value == nullptr ? none : *value;
}

// Accepts integers as well as fractions, because seconds_json writes a zero time as the integer 0.
double seconds(const json& record, std::string_view key) {
    const json* value = member(record, key);
    return value != nullptr && value->is_number() ? value->get<double>() : 0;
}

std::optional<std::int64_t> optional_integer(const json& record, std::string_view key) {
    const json* value = member(record, key);
    return value != nullptr && value->is_number_integer()
               ? std::optional(value->get<std::int64_t>())
               : std::nullopt;
}

// A time of 0 is written as the integer it was before the first attempt.
json seconds_json(double value) {
    return value != 0 ? json(value) : json(0);
}

json optional_integer_json(const std::optional<std::int64_t>& value) {
    return value ? json(*value) : json(nullptr);
}

json reactivation_json(const std::optional<ReactivationStatus>& status) {
    if (!status) {
        return json::object();
    }
    return json{{"state", status->state},
                {"last_attempt", seconds_json(status->last_attempt)},
                {"next_attempt", seconds_json(status->next_attempt)},
                {"pending", status->pending}};
}

json statistics_json(const std::optional<UploadTotals>& totals) {
    if (!totals) {
        return json::object();
    }
    // These three keys are written even when the totals are 0 and the timestamp is null. The
    // object is therefore never empty, and zero totals read back as totals, not as none.
    json record{{"total_uploaded", totals->total_uploaded},
                {"total_failed", totals->total_failed},
                {"timestamp", optional_text(totals->timestamp)}};
    // A cycle counter without a value is left out instead of written as null: success_last_cycle =
    // 3 with the other two absent adds one key, and upload_totals reads the other two as none.
    for (const auto& [key, value] : {std::pair{"success_last_cycle", totals->success_last_cycle},
                                     std::pair{"failed_last_cycle", totals->failed_last_cycle},
                                     std::pair{"staged_last_cycle", totals->staged_last_cycle}}) {
        if (value) {
            record[key] = *value;
        }
    }
    return record;
}

json monitoring_json(const std::optional<MonitoringStatus>& status) {
    if (!status) {
        return json::object();
    }
    return json{{"configuration", status->configuration},
                {"smtp", status->smtp},
                {"smtp_last_sent", optional_integer_json(status->smtp_last_sent)},
                {"snmp", status->snmp},
                {"error_count", status->error_count},
                {"last_error", status->last_error},
                {"last_error_at", status->last_error_at},
                {"last_action", status->last_action},
                {"last_action_at", status->last_action_at},
                {"update_mail", status->update_mail}};
}

// Serves both directions, state_name and engine_state_named. A new EngineState needs its pair here
// and a larger array size; without the pair it is written as "" and read back as none.
constexpr std::array<std::pair<EngineState, std::string_view>, 5> ENGINE_STATE_NAMES{{
    {EngineState::Starting, "starting"},
    {EngineState::Idle, "idle"},
    {EngineState::Uploading, "uploading"},
    {EngineState::Stopping, "stopping"},
    {EngineState::Stopped, "stopped"},
}};

std::optional<ReactivationStatus> reactivation_status(const json& record) {
    const json* found = object(record);
    if (found == nullptr) {
        return std::nullopt;
    }
    ReactivationStatus status;
    status.state = text(*found, "state").value_or(status.state);
    status.last_attempt = seconds(*found, "last_attempt");
    status.next_attempt = seconds(*found, "next_attempt");
    status.pending = truth(*found, "pending", false);
    return status;
}

}  // namespace

std::optional<UploadTotals> upload_totals(const json& record) {
    const json* found = object(record);
    if (found == nullptr) {
        return std::nullopt;
    }
    UploadTotals totals;
    totals.total_uploaded = integer<std::int64_t>(*found, "total_uploaded");
    totals.total_failed = integer<std::int64_t>(*found, "total_failed");
    totals.timestamp = text(*found, "timestamp");
    totals.success_last_cycle = optional_integer(*found, "success_last_cycle");
    totals.failed_last_cycle = optional_integer(*found, "failed_last_cycle");
    totals.staged_last_cycle = optional_integer(*found, "staged_last_cycle");
    return totals;
}

std::optional<MonitoringStatus> monitoring_status(const json& record) {
    const json* found = object(record);
    if (found == nullptr) {
        return std::nullopt;
    }
    MonitoringStatus status;
    // A missing configuration keeps the "ready" the struct starts with; the other texts fall back
    // to empty.
    status.configuration = text(*found, "configuration").value_or(status.configuration);
    status.smtp = text(*found, "smtp").value_or("");
    status.smtp_last_sent = optional_integer(*found, "smtp_last_sent");
    status.snmp = text(*found, "snmp").value_or("");
    status.error_count = integer<std::int64_t>(*found, "error_count");
    status.last_error = text(*found, "last_error").value_or("");
    status.last_error_at = integer<std::int64_t>(*found, "last_error_at");
    status.last_action = text(*found, "last_action").value_or("");
    status.last_action_at = integer<std::int64_t>(*found, "last_action_at");
    status.update_mail = text(*found, "update_mail").value_or("");
    return status;
}

std::string_view state_name(EngineState state) {
    for (const auto& [named, name] : ENGINE_STATE_NAMES) {
        if (named == state) {
            return name;
        }
    }
    return {};
}

std::optional<EngineState> engine_state_named(std::string_view text) {
    for (const auto& [state, name] : ENGINE_STATE_NAMES) {
        if (name == text) {
            return state;
        }
    }
    return std::nullopt;
}

// ordered_json keeps insertion order, so the order of these assignments is the order in the file.
// An absent optional becomes null for the texts and the cycle, {} for the three nested objects and
// "" for the state, so each key is present in every record.
json StatusRecord::to_json() const {
    json record;
    record["pid"] = pid;
    record["windows_account"] = windows_account;
    record["version"] = version;
    record["state"] = state ? std::string(state_name(*state)) : std::string();
    record["started_at"] = started_at;
    record["heartbeat"] = heartbeat;
    record["server_reachable"] = server_reachable;
    record["auth_valid"] = auth_valid;
    record["activation_required"] = activation_required;
    record["reactivation"] = reactivation_json(reactivation);
    record["email"] = email;
    record["base_path"] = base_path;
    record["schedule_enabled"] = schedule_enabled;
    record["interval_minutes"] = interval_minutes;
    record["last_upload_time"] = optional_text(last_upload_time);
    record["next_upload_time"] = optional_text(next_upload_time);
    record["last_cycle"] = last_cycle ? json{{"finished_at", last_cycle->finished_at},
                                             {"success", last_cycle->success},
                                             {"failed", last_cycle->failed}}
                                      : json(nullptr);
    record["failed_files"] = failed_files;
    record["pending_update"] = optional_text(pending_update);
    record["update_url"] = optional_text(update_url);
    record["update_last_checked"] = optional_text(update_last_checked);
    record["update_check_error"] = optional_text(update_check_error);
    record["last_error"] = optional_text(last_error);
    record["statistics"] = statistics_json(statistics);
    record["statistics_valid"] = statistics_valid;
    record["monitoring"] = monitoring_json(monitoring);
    return record;
}

StatusRecord StatusRecord::from_json(const json& record) {
    StatusRecord status;
    if (!record.is_object()) {
        return status;
    }
    status.pid = integer<int>(record, "pid");
    status.windows_account = text(record, "windows_account").value_or("");
    status.version = text(record, "version").value_or("");
    status.state = engine_state_named(text(record, "state").value_or(""));
    status.started_at = text(record, "started_at").value_or("");
    status.heartbeat = text(record, "heartbeat").value_or("");
    // The last argument repeats the field's default in StatusRecord; change the two together, or a
    // file without the key would read differently from a default record.
    status.server_reachable = truth(record, "server_reachable", true);
    status.auth_valid = truth(record, "auth_valid", false);
    status.activation_required = truth(record, "activation_required", false);
    status.reactivation = reactivation_status(member_or_null(record, "reactivation"));
    status.email = text(record, "email").value_or("");
    status.base_path = text(record, "base_path").value_or("");
    status.schedule_enabled = truth(record, "schedule_enabled", true);
    status.interval_minutes = integer<int>(record, "interval_minutes");
    status.last_upload_time = text(record, "last_upload_time");
    status.next_upload_time = text(record, "next_upload_time");
    status.last_cycle = cycle_summary(record);
    status.failed_files = integer<std::int64_t>(record, "failed_files");
    status.pending_update = text(record, "pending_update");
    status.update_url = text(record, "update_url");
    status.update_last_checked = text(record, "update_last_checked");
    status.update_check_error = text(record, "update_check_error");
    status.last_error = text(record, "last_error");
    status.statistics = upload_totals(member_or_null(record, "statistics"));
    status.statistics_valid = truth(record, "statistics_valid", false);
    status.monitoring = monitoring_status(member_or_null(record, "monitoring"));
    return status;
}

std::optional<double> StatusRecord::heartbeat_age(std::chrono::system_clock::time_point now) const {
    const auto at = parse_iso_timestamp(heartbeat);
    if (!at) {
        return std::nullopt;
    }
    // Both sides are local wall-clock times, because the heartbeat carries no zone. A heartbeat of
    // 09:30:12 read at 09:31:02 local time gives 50.
    return std::chrono::duration<double>(platform::to_local(now) - *at).count();
}

bool StatusRecord::fresh(std::chrono::system_clock::time_point now) const {
    const auto age = heartbeat_age(now);
    // A heartbeat that cannot be parsed has no age and so is not fresh. The bound is strict: 59.9
    // seconds is fresh, 60 is not.
    return age && *age < std::chrono::duration<double>(STATUS_STALE_SECONDS).count();
}

std::string status_time(std::chrono::system_clock::time_point time) {
    return format_iso_timestamp(platform::to_local(time));
}

// The engine is the only writer, so no lock and no flush.
void write_status_file(const fs::path& file, const StatusRecord& record) {
    // Using the same folder keeps the rename within one file system, where it can replace the
    // target in a single step.
    const fs::path temporary = file.parent_path() / STATUS_TEMP_NAME;
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        // The output is pure ASCII, and invalid UTF-8 is replaced rather than thrown on, so a
        // stray byte in a path or error text does not keep the status from being written.
        out << record.to_json().dump(2, ' ', true, json::error_handler_t::replace);
        // Closing flushes the buffer, so the check below also sees an error that shows up only
        // then, such as a full disk. It also releases the file before the rename.
        out.close();
        if (!out) {
            throw OSError(fmt::format("Cannot write {}", path_text(temporary)));
        }
    }
    fs::rename(temporary, file);
}

StatusRecord read_status_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    // The false turns parse exceptions off: a missing, empty or cut-off file gives a discarded
    // value, which is no object, and from_json answers it with a default record.
    return StatusRecord::from_json(json::parse(in, nullptr, false));
}

}  // namespace tarvel::core
