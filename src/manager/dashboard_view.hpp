#pragma once
// Every text, colour and enabled state of the main window and the tray's record, made
// from one reading and the window's own state. Plain data, no widgets.
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/status_record.hpp"
#include "core/runtime/config.hpp"
#include "manager/dashboard_reading.hpp"

namespace tarvel::manager {

struct Shown {
    std::string text;
    std::string colour;

    bool operator==(const Shown&) const = default;
};

struct RowView {
    std::string id;
    std::string name;
    bool selected = false;
    Shown status;
    Shown uploaded;
    std::string last_cycle;
    bool start = false;
    bool stop = false;
    bool actions = false;
};

struct CardView {
    std::string general_line;
    std::string running_summary;
    bool start_monitoring = false;
    // "Folders", "Service account" and "SMTP / SNMP".
    bool client_settings = false;
    std::string heading;
    // None keeps the dot's colour.
    std::optional<std::string> dot_colour;
    Shown state;
    std::string detail;
    std::string account_line;
    bool start = false;
    bool stop = false;
    bool restart = false;
    Shown account;
    std::string sign_text;
    bool sign = false;
    std::string upload_folder = "-";
    std::string auto_upload = "-";
    std::string last_result = "-";
    std::string last_upload = "-";
    std::string next_upload = "-";
    Shown failed_files;
    std::string last_error = "-";
    std::string monitoring = "-";
    bool start_upload = false;
    bool retry_failed = false;
    std::string schedule_text;
    bool schedule = false;
    bool check_updates = false;
    bool open_upload = false;
    bool open_logs = false;
    Shown update_notice;
    bool open_update = false;
};

// The record the tray icon mirrors.
struct TraySummary {
    core::ServiceState svc_state = core::ServiceState::Unknown;
    bool healthy = false;
    std::optional<core::EngineState> state;
    bool signed_in = false;
    bool has_token = false;
    bool reachable = true;
    bool dialog_open = false;
    bool can_upload = false;
    std::optional<std::string> next_upload;
    std::optional<core::CycleSummary> last_cycle;
    std::string label;
};

struct DashboardView {
    std::vector<RowView> rows;
    CardView card;
    TraySummary tray;
    bool client_exists = false;
    bool needs_signin = false;
    std::optional<std::string> update_url;
    // (client or "monitor", version) of every newer version seen.
    std::vector<std::pair<std::string, std::string>> updates;
};

struct ViewContext {
    core::TranslateFn translate;
    std::set<std::string> busy_clients;
    bool dialog_open = false;
    // The running program's version.
    std::string program_version;
};

DashboardView build_view(const DashboardReading& reading, const ViewContext& context);

// "2026-03-01 14:05" for an ISO date-time; "-" when absent or unreadable.
std::string format_iso(const std::optional<std::string>& text);
// "1,234,567".
std::string group_digits(std::int64_t value);
// The upload base's "Upload Folders/ToBrovik", above a last component "ftps".
std::filesystem::path upload_root(const std::filesystem::path& base);
// The folder that holds the upload folders: the base, or its parent for "ftps".
std::filesystem::path upload_folders_parent(const std::filesystem::path& base);
// True when the version is newer than the program's in the order of server versions
// (a release after its candidates); an unreadable one is not.
bool newer_version(std::string_view version, std::string_view program_version);

}  // namespace tarvel::manager
