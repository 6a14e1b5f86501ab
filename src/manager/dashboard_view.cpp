/*
 * Turns one DashboardReading and the window's own state into a DashboardView of plain texts,
 * colours and enabled flags, with no I/O and no widgets. build_view makes the rows first, then
 * header fills the general line, and then either no_client or selected_card fills the rest of the
 * card and the tray. Whether a client counts as alive is worked out once in health_of, from the
 * service state and the heartbeat, and rows, card and tray all build on it. Everything is measured
 * against reading.now, so one view never mixes two moments. Updates gather in view.updates, the
 * central service's entry ahead of the selected client's.
 */
#include "manager/dashboard_view.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

#include "common/local_time.hpp"
#include "common/text.hpp"
#include "core/monitoring/update_manifest.hpp"
#include "manager/colours.hpp"

namespace tarvel::manager {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
namespace colour = window_colour;

namespace {

// Stands for a value that is not known in the central, monitoring and no-client texts; the card's
// other empty fields use a plain "-".
constexpr const char* DASH = "\u2014";

// Gives none for an absent key and for a value of another type, because get<std::string>() would
// throw on a number or null. Callers can therefore read the status file without checking its shape
// first.
std::optional<std::string> member_text(const json& record, const char* key) {
    const auto it = record.find(key);
    if (it == record.end() || !it->is_string()) {
        return std::nullopt;
    }
    return it->get<std::string>();
}

// Case folded, with the two names of the machine's own account made one.
std::string normalised_account(const std::string& account) {
    const std::string folded = lower_ascii(account);
    // The literal is in lower case because it is compared after folding: "NT AUTHORITY\SYSTEM" and
    // "LocalSystem" both come out as "localsystem", while other accounts are only folded.
    return folded == "nt authority\\system" ? "localsystem" : folded;
}

// Two grades of liveness from one heartbeat: the overview rows use row_healthy, the card and the
// tray use card_healthy, and account_line looks at the age itself.
struct Health {
    std::optional<double> age;
    // Running with a fresh heartbeat; one ahead of the clock counts.
    bool card_healthy = false;
    // The overview's stricter form: a fresh heartbeat that is not ahead of the clock.
    bool row_healthy = false;
};

Health health_of(const ClientReading& client, std::chrono::system_clock::time_point now) {
    Health h;
    h.age = client.status.heartbeat_age(now);
    h.card_healthy =
        client.service_state == core::ServiceState::Running && client.status.fresh(now);
    // The age is dereferenced only after card_healthy held, so the order of the operands matters.
    // With a fresh heartbeat and an age of -5, the card is healthy and the row is not.
    h.row_healthy = h.card_healthy && *h.age >= 0;
    return h;
}

// The tests run from most to least pressing and the first match wins. A busy client hides its real
// state, so a row does not flicker through Stopped and Starting while a command is under way.
Shown row_status(const ClientReading& client, const Health& h, bool busy) {
    const core::ServiceState state = client.service_state;
    if (busy) {
        return {"Please wait\u2026", colour::WARN};
    }
    if (state == core::ServiceState::Running && !h.row_healthy) {
        return {"Running \u00b7 awaiting status", colour::WARN};
    }
    // row_healthy already implies Running, so the state needs no second test. Reachability comes
    // before sign-in: with both flags false the row reports the unreachable server.
    if (h.row_healthy) {
        if (!client.status.server_reachable) {
            return {"Running \u00b7 server unreachable", colour::WARN};
        }
        if (!client.status.auth_valid) {
            return {"Running \u00b7 sign-in required", colour::WARN};
        }
        const bool uploading = client.status.state == core::EngineState::Uploading;
        return {uploading ? "Uploading" : "Running", colour::OK};
    }
    if (state == core::ServiceState::Stopped) {
        return {"Stopped", colour::MUTED};
    }
    if (state == core::ServiceState::Starting) {
        return {"Starting\u2026", colour::MUTED};
    }
    if (state == core::ServiceState::Stopping) {
        return {"Stopping\u2026", colour::MUTED};
    }
    if (state == core::ServiceState::NotInstalled) {
        return {"Not installed", colour::MUTED};
    }
    // What is left is a service state that matched none of the tests above, such as Unknown after
    // a failed query.
    return {"Status unavailable", colour::MUTED};
}

RowView row_view(const ClientReading& client, const DashboardReading& reading,
                 const ViewContext& context) {
    const bool busy = context.busy_clients.contains(client.client.id);
    const Health h = health_of(client, reading.now);
    RowView row;
    row.id = client.client.id;
    row.name = client.client.name;
    row.selected = client.client.id == reading.selected_id;
    row.status = row_status(client, h, busy);
    // The count and the time of the last cycle are shown or withheld together: without a count the
    // time is not shown even if it was read. A count without a timestamp gives "-" through
    // format_iso.
    if (client.total_uploaded) {
        row.uploaded = {group_digits(*client.total_uploaded), colour::TEXT};
        row.last_cycle = format_iso(client.last_cycle_timestamp);
    } else {
        row.uploaded = {"Unavailable", colour::WARN};
        row.last_cycle = "Check logs";
    }
    const core::ServiceState state = client.service_state;
    // Start is offered for a service that is not installed too. Unknown, Starting and Stopping
    // enable neither start nor stop, so a command is offered only from a settled state.
    row.start = !busy &&
                (state == core::ServiceState::Stopped || state == core::ServiceState::NotInstalled);
    row.stop = !busy && state == core::ServiceState::Running;
    // Unlike start and stop, this does not depend on the service state, only on no command running
    // for the client and no dialog being open.
    row.actions = !busy && !context.dialog_open;
    return row;
}

std::string join_state(const json& record, const char* key) {
    return member_text(record, key).value_or(DASH);
}

// The monitoring service's version when newer than the program.
std::optional<std::string> central_update(const DashboardReading& reading,
                                          const ViewContext& context) {
    // A result therefore implies that central_status has a value. no_client and selected_card rely
    // on this when they dereference it for "update_url" without checking again.
    if (!reading.central_status) {
        return std::nullopt;
    }
    const auto version = member_text(*reading.central_status, "pending_update");
    if (!version || !newer_version(*version, context.program_version)) {
        return std::nullopt;
    }
    return version;
}

// Fills the parts that do not depend on a selected client, so build_view calls it before it
// decides between no_client and selected_card. Neither of those may overwrite the general line or
// clear view.updates.
void header(const DashboardReading& reading, const ViewContext& context, DashboardView& view) {
    CardView& card = view.card;
    const std::string account =
        reading.general_account.empty() ? "LocalSystem (root)" : reading.general_account;
    std::string central;
    // Both sources are needed: the file for the SMTP and SNMP states and the service manager for
    // the service's own state. If either is missing, the line says only that the status is not
    // available.
    if (reading.central_status && reading.monitor_state != core::ServiceState::Unknown) {
        // The file outlives a monitor service that stopped or was removed: its states are
        // only told while its heartbeat is fresh.
        core::StatusRecord heartbeat;
        heartbeat.heartbeat = member_text(*reading.central_status, "heartbeat").value_or("");
        if (heartbeat.fresh(reading.now)) {
            central = fmt::format("Monitoring: {} \u00b7 SMTP: {} \u00b7 SNMP: {}",
                                  core::state_name(reading.monitor_state),
                                  join_state(*reading.central_status, "smtp_state"),
                                  join_state(*reading.central_status, "snmp"));
        } else {
            // format_iso gives "-" for an absent or unreadable heartbeat, and then the "since"
            // part is left out instead of ending in a bare dash.
            const std::string since = format_iso(heartbeat.heartbeat);
            central = fmt::format("Monitoring: {} \u00b7 status stale{}",
                                  core::state_name(reading.monitor_state),
                                  since == "-" ? "" : " since " + since);
        }
    } else {
        central = "central monitoring status not available";
    }
    card.general_line = fmt::format("General account: {} \u00b7 {}", account, central);
    // Counts by service state alone, so a client whose heartbeat is stale still counts as running.
    // Two running clients out of three give "Services running: 2 / 3".
    const auto running =
        std::count_if(reading.clients.begin(), reading.clients.end(),
                      [](const auto& c) { return c.service_state == core::ServiceState::Running; });
    card.running_summary =
        fmt::format("Services running: {} / {}", running, reading.clients.size());
    card.start_monitoring = reading.monitor_state == core::ServiceState::Stopped ||
                            reading.monitor_state == core::ServiceState::NotInstalled;
    if (const auto version = central_update(reading, context)) {
        view.updates.emplace_back(std::string("monitor"), *version);
    }
}

// Sets only what differs from the defaults of CardView and TraySummary. The buttons that act on a
// client stay disabled because their flags start as false, and dot_colour stays none, which keeps
// the dot as it was.
void no_client(const DashboardReading& reading, const ViewContext& context, DashboardView& view) {
    CardView& card = view.card;
    const std::string none = context.translate("srv_no_clients", "No clients configured");
    card.state = {none, colour::MUTED};
    card.detail.clear();
    card.account_line = DASH;
    card.account = {"", colour::TEXT};
    card.sign_text = context.translate("sign_in", "Sign In");
    card.upload_folder = card.auto_upload = card.last_result = card.last_upload = card.next_upload =
        card.last_error = card.monitoring = DASH;
    card.failed_files = {DASH, colour::TEXT};
    card.schedule_text = context.translate("disable_schedule", "Disable Auto Upload");
    if (const auto version = central_update(reading, context)) {
        card.update_notice = {"Update available: " + *version, colour::WARN};
        view.update_url = member_text(*reading.central_status, "update_url");
    }
    // Opening the update needs an address, so a notice can appear while this stays false when the
    // central file has a version but no "update_url" text.
    card.open_update = view.update_url.has_value();
    view.tray.svc_state = reading.selected.service_state;
    view.tray.label = none;
    view.tray.dialog_open = context.dialog_open;
}

// The account the service runs under (the engine's own word while it answers), where
// its policy comes from, and the account of its next start when that differs.
std::string account_line(const DashboardReading& reading, const Health& h) {
    if (!reading.desired_account) {
        return "Account unavailable; check the system service";
    }
    const std::string& desired = reading.desired_account->account;
    std::string actual = reading.configured_account;
    const std::string& windows_account = reading.selected.status.windows_account;
    // Asks for a fresh heartbeat that is not ahead of the clock, like row_healthy, but leaves the
    // service state out. Otherwise the account from the service manager stands.
    const bool answering = h.age && *h.age >= 0 && reading.selected.status.fresh(reading.now);
    if (answering && !windows_account.empty()) {
        actual = windows_account;
    }
    std::string line = actual + " \u00b7 " + reading.desired_account->source;
    // Compared in normalised form so that two spellings of one account do not announce a change.
    // The texts shown keep their original spelling.
    if (normalised_account(actual) != normalised_account(desired)) {
        line += " \u00b7 next start: " + desired;
    }
    return line;
}

// The dot points to one of the colour constants, so the struct does not own it; both texts are
// already translated.
struct StateLine {
    const char* dot;
    std::string text;
    std::string detail;
};

StateLine state_line(const ClientReading& selected, bool healthy, const ViewContext& context) {
    const auto& tr = context.translate;
    const core::ServiceState state = selected.service_state;
    if (state == core::ServiceState::NotInstalled) {
        return {colour::ERROR_RED, tr("srv_not_installed", "Not installed"),
                tr("srv_not_installed_detail", "Reinstall Tarvel Server to register the service.")};
    }
    // Must come before the plain Running test below, which otherwise would also catch a service
    // without a fresh heartbeat and show it in green with a start time from an old status.
    if (state == core::ServiceState::Running && !healthy) {
        return {colour::WARN, tr("srv_not_responding", "Running, not responding yet"),
                tr("srv_not_responding_detail",
                   "The service is starting or busy. Check the logs if this persists.")};
    }
    if (state == core::ServiceState::Running) {
        const bool uploading = selected.status.state == core::EngineState::Uploading;
        return {
            colour::OK,
            uploading ? tr("srv_uploading", "Running - uploading") : tr("srv_running", "Running"),
            tr("srv_since", "Since") + " " + format_iso(selected.status.started_at)};
    }
    if (state == core::ServiceState::Starting) {
        return {colour::WARN, tr("srv_starting", "Starting..."), ""};
    }
    if (state == core::ServiceState::Stopping) {
        return {colour::WARN, tr("srv_stopping", "Stopping..."), ""};
    }
    return {colour::ERROR_RED, tr("srv_stopped", "Stopped"),
            tr("srv_stopped_detail", "Files are not being uploaded while the service is stopped.")};
}

// Gives the time of the next automatic attempt, or the instruction to do it by hand when there is
// no record or its next_attempt is 0, which counts as "none planned" and not as a moment in 1970.
std::string next_attempt_text(const std::optional<core::ReactivationStatus>& reactivation,
                              const core::TranslateFn& tr) {
    if (!reactivation || reactivation->next_attempt == 0) {
        return tr("srv_reactivation_manual",
                  "Open Aanmelden als opnieuw activeren niet automatisch beschikbaar is.");
    }
    const std::time_t at = static_cast<std::time_t>(reactivation->next_attempt);
    std::tm local{};
    localtime_r(&at, &local);
    // Day first and without a year, in the machine's local time: 5 March 14:30 becomes "05-03
    // 14:30", 11 characters and the terminator, well within the buffer.
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%d-%m %H:%M", &local);
    return tr("srv_reactivation_next", "Volgende heractivatiepoging: ") + buffer;
}

// Fills the card and the tray from the selected client. Order matters: later steps replace or
// extend the account text and the update notice set by earlier ones, and the tray copies results
// such as start_upload that must be final by then.
void selected_card(const DashboardReading& reading, const ViewContext& context,
                   DashboardView& view) {
    const auto& tr = context.translate;
    CardView& card = view.card;
    const ClientReading& selected = reading.selected;
    const core::StatusRecord& status = selected.status;
    const bool busy = context.busy_clients.contains(reading.selected_id);
    const Health h = health_of(selected, reading.now);
    const bool healthy = h.card_healthy;

    // These three do not need a running engine, so they are enabled for an existing client even
    // while it is busy or stopped.
    card.open_upload = card.open_logs = card.schedule = true;
    card.account_line = account_line(reading, h);

    const StateLine line = state_line(selected, healthy, context);
    card.dot_colour = line.dot;
    card.state = {line.text, colour::TEXT};
    card.detail = line.detail;
    const core::ServiceState state = selected.service_state;
    card.start = !busy && (state == core::ServiceState::Stopped ||
                           state == core::ServiceState::NotInstalled);
    card.stop = card.restart = !busy && state == core::ServiceState::Running;

    const SettingsReading& settings = reading.settings;
    // The flags in the status are believed only while the engine is alive. For a stopped service
    // whose last status said "unreachable", reachable is true and no warning about the server
    // appears; signed_in then rests on the stored token alone.
    const bool reachable = !healthy || status.server_reachable;
    const bool signed_in = settings.has_token && (!healthy || status.auth_valid);
    if (!reachable) {
        card.account = {tr("srv_server_unreachable",
                           "Upload server not reachable. Uploads resume automatically when it is."),
                        colour::WARN};
    } else if (signed_in) {
        card.account = {settings.email.empty()
                            ? tr("auth_valid", "Signed in")
                            : tr("srv_signed_in_as", "Signed in as") + " " + settings.email,
                        colour::TEXT};
    } else {
        card.account = {
            tr("srv_signed_out", "Not signed in. Uploads are paused until you sign in."),
            colour::WARN};
    }
    // Replaces whichever account text was chosen above, since email and token come from the same
    // settings that could not be read.
    if (!settings.error.empty()) {
        card.account = {settings.error +
                            "\nCorrect that file in a text editor; the window reads it again "
                            "at its next refresh.",
                        colour::ERROR_RED};
    }
    // Added below the account text instead of replacing it, so a settings error or sign-in message
    // stays visible and keeps its colour. A pending reactivation asks the user to confirm by mail;
    // otherwise the next attempt is named.
    if (status.activation_required) {
        const auto& reactivation = status.reactivation;
        card.account.text += "\n" + tr("srv_reactivation_required", "Heractivatie vereist. ");
        card.account.text += reactivation && reactivation->pending
                                 ? tr("srv_reactivation_pending",
                                      "Controleer de activatiemail en bevestig de koppeling.")
                                 : next_attempt_text(reactivation, tr);
    }
    view.needs_signin = !signed_in;
    card.sign_text = signed_in ? tr("sign_out", "Sign Out") : tr("sign_in", "Sign In");
    card.sign = !context.dialog_open;

    // The engine's own base path wins over the one in the settings; the settings serve when the
    // status has none, as with the empty record.
    const std::string base = status.base_path.empty() ? settings.base_path : status.base_path;
    card.upload_folder = base.empty() ? "-" : upload_root(base).string();
    card.auto_upload = settings.schedule_enabled
                           ? tr("srv_every", "Every") + " " + settings.interval_minutes + " min"
                           : tr("srv_off", "Off");
    // A planned time is shown only if the schedule is on and the engine is alive, because a time
    // left in an old status would promise an upload that is not coming. The tray gets the same
    // value below.
    const auto next = settings.schedule_enabled && healthy ? status.next_upload_time : std::nullopt;
    card.next_upload = next.value_or("-");
    card.last_upload = status.last_upload_time.value_or("-");
    const auto& cycle = status.last_cycle;
    if (cycle) {
        card.last_result =
            fmt::format("{} {}, {} {}", cycle->success, tr("srv_uploaded", "uploaded"),
                        cycle->failed, tr("srv_failed", "failed"));
    }
    const std::int64_t failed = status.failed_files;
    card.failed_files = {std::to_string(failed), failed > 0 ? colour::WARN : colour::TEXT};
    card.last_error = status.last_error.value_or("-");
    const auto& monitoring = status.monitoring;
    card.monitoring =
        monitoring ? fmt::format("SMTP: {} \u00b7 SNMP: {}", monitoring->smtp, monitoring->snmp)
                   : fmt::format("SMTP: {} \u00b7 SNMP: {}", DASH, DASH);
    // The configuration state is told only when it is something other than "ready", so the normal
    // case stays short.
    if (monitoring && monitoring->configuration != "ready") {
        card.monitoring += " \u00b7 " + monitoring->configuration;
    }

    // Commands to the engine need one that answers and no other command under way. An upload also
    // needs a valid sign-in and no upload already running, and a retry needs at least one failed
    // file.
    const bool can_command = healthy && !busy;
    card.start_upload =
        can_command && status.auth_valid && status.state != core::EngineState::Uploading;
    card.retry_failed = can_command && failed > 0;
    card.check_updates = can_command;
    card.schedule_text = settings.schedule_enabled ? tr("disable_schedule", "Disable Auto Upload")
                                                   : tr("enable_schedule", "Enable Auto Upload");

    // The engine's pending version can outlast the installation of that very version, so it is
    // dropped unless it is still newer than the running program.
    std::optional<std::string> version = status.pending_update;
    if (version && !newer_version(*version, context.program_version)) {
        version.reset();
    }
    view.update_url = version ? status.update_url : std::nullopt;
    // The central service's version is taken when the client has none or when the client's is not
    // strictly newer, so equal versions go to the central one. The address is replaced along with
    // the version, which keeps the two from the same source.
    if (const auto central = central_update(reading, context);
        central && (!version || !newer_version(*version, *central))) {
        version = central;
        view.update_url = member_text(*reading.central_status, "update_url");
    }
    card.open_update = version && view.update_url;
    if (version) {
        card.update_notice = {
            tr("srv_update_available", "Update available") + ": " + *version + ". " +
                tr("srv_update_hint", "Run the latest Tarvel Server setup to install it."),
            colour::WARN};
        // The entry carries the selected client's id even when the version came from the central
        // service, so one version can appear here twice: once for "monitor" from header and once
        // for this client.
        view.updates.emplace_back(reading.selected_id, *version);
    }
    // Comes last so that a failed check replaces the update notice in the text. The address,
    // open_update and the entry in view.updates stay as they were set above.
    if (const auto& error = status.update_check_error; error && !error->empty()) {
        card.update_notice = {
            tr("srv_update_check_error", "The update list could not be checked; uploads continue."),
            colour::WARN};
    }

    TraySummary& tray = view.tray;
    tray.svc_state = state;
    tray.healthy = healthy;
    tray.state = status.state;
    tray.signed_in = signed_in;
    tray.has_token = settings.has_token;
    tray.reachable = reachable;
    tray.dialog_open = context.dialog_open;
    tray.can_upload = card.start_upload;
    tray.next_upload = next;
    tray.last_cycle = cycle;
    // Sign-in is tested before reachability here, while the card's account text tests them the
    // other way round. With an engine that is not healthy, the label is the card's state text.
    if (state == core::ServiceState::Running && healthy && !signed_in) {
        tray.label = tr("srv_signed_out", "Not signed in. Uploads are paused until you sign in.");
    } else if (state == core::ServiceState::Running && healthy && !reachable) {
        tray.label = tr("srv_server_unreachable",
                        "Upload server not reachable. Uploads resume automatically when it is.");
    } else {
        tray.label = line.text;
    }
}

}  // namespace

std::string format_iso(const std::optional<std::string>& text) {
    if (!text) {
        return "-";
    }
    std::string value = *text;
    // The date and time are parsed in the form with a space. "2026-03-01T14:05:09" becomes
    // "2026-03-01 14:05:09", and the cut to 16 characters at the end drops the seconds.
    std::replace(value.begin(), value.end(), 'T', ' ');
    const auto at = parse_timestamp(value);
    if (!at) {
        return "-";
    }
    return format_timestamp(*at).substr(0, 16);
}

std::string group_digits(std::int64_t value) {
    std::string digits = std::to_string(value < 0 ? -value : value);
    // Works from the right so that an inserted comma does not shift the places still to come:
    // 1234567 has 7 digits, so commas go in at 4 and then at 1. The index is signed because two
    // digits start at -1, and three start at 0, which must not give a leading comma. The minus
    // sign is added afterwards and so is not counted as a digit.
    for (auto i = static_cast<std::ptrdiff_t>(digits.size()) - 3; i > 0; i -= 3) {
        digits.insert(static_cast<std::size_t>(i), ",");
    }
    return value < 0 ? "-" + digits : digits;
}

fs::path upload_folders_parent(const fs::path& base) {
    // A path with a trailing slash has no filename, so the slash is taken off first. "/data/FTPS/"
    // becomes "/data/FTPS" and then gives "/data", while "/data/archive" is returned as it is.
    const fs::path trimmed = base.has_filename() ? base : base.parent_path();
    return lower_ascii(trimmed.filename().string()) == "ftps" ? trimmed.parent_path() : trimmed;
}

// Both "/data" and "/data/ftps" give "/data/Upload Folders/ToBrovik".
fs::path upload_root(const fs::path& base) {
    return upload_folders_parent(base) / "Upload Folders" / "ToBrovik";
}

bool newer_version(std::string_view version, std::string_view program_version) {
    // A version that makes version_key throw, on either side, counts as not newer, so a malformed
    // entry in a status file cannot break the refresh. Equal versions are not newer either.
    try {
        return core::version_key(version) > core::version_key(program_version);
    } catch (const std::exception&) {
        return false;
    }
}

DashboardView build_view(const DashboardReading& reading, const ViewContext& context) {
    DashboardView view;
    for (const auto& client : reading.clients) {
        view.rows.push_back(row_view(client, reading, context));
    }
    header(reading, context, view);
    // An empty id is the sign that no client is selected. The functions for the selected client
    // run only past the early return below.
    view.client_exists = !reading.selected.client.id.empty();
    CardView& card = view.card;
    card.client_settings =
        view.client_exists && !context.busy_clients.contains(reading.selected_id);
    if (!view.client_exists) {
        card.heading = context.translate("srv_no_clients", "No clients configured");
        no_client(reading, context, view);
        return view;
    }
    card.heading = reading.selected.client.name;
    selected_card(reading, context, view);
    return view;
}

}  // namespace tarvel::manager
