/*
 * Checks build_view, which turns a DashboardReading into the texts, colours and enabled buttons of
 * the card, the client rows and the tray, without needing a service, a file or a window. The
 * helpers build the reading of a healthy, signed-in client, and the tests change the fields they
 * are about before they pass it to view_of. Times are counted back from the fixed NOW and written
 * as local time, so the results depend neither on the clock nor on the time zone. The last test
 * covers the small formatting and version functions on their own.
 */
#include "manager/dashboard_view.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/local_time.hpp"
#include "manager/colours.hpp"
#include "platforms/base/time_zone.hpp"
#include "support/single_byte_locale.hpp"

namespace tarvel::test {
namespace {

using json = nlohmann::ordered_json;
using manager::ClientReading;
using manager::DashboardReading;
using manager::DashboardView;
namespace colour = manager::window_colour;
using namespace std::chrono_literals;

// 2026-03-01 14:05:00 in UTC. Expected local times are converted from it and not written out,
// since the machine's zone may differ.
const auto NOW =
    std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year_month_day(
        std::chrono::year(2026), std::chrono::month(3), std::chrono::day(1)))) +
    14h + 5min;

// Gives the time that lies the given span before NOW; a negative span lies ahead of it. Index 10
// is the blank between date and time, so in a UTC zone 5s turns "2026-03-01 14:04:55" into
// "2026-03-01T14:04:55".
std::string local_iso(std::chrono::seconds before) {
    std::string text = format_timestamp(platform::to_local(NOW - before));
    text[10] = 'T';
    return text;
}

// Hands back the fallback text, so the expected strings below are the ones in the program and no
// language file is involved.
std::string english(std::string_view key, std::string_view fallback) {
    return std::string(fallback.empty() ? key : fallback);
}

// "1.2.2" is the version of the running program, against which the update tests measure a pending
// version. busy holds client ids.
manager::ViewContext context(std::set<std::string> busy = {}, bool dialog = false) {
    return {english, std::move(busy), dialog, "1.2.2"};
}

// Without a status the record is read from an empty object, so it has no heartbeat, like a client
// whose engine has written nothing yet.
ClientReading client(std::string id, core::ServiceState state, json status = json::object()) {
    ClientReading c;
    c.client = {id, "Client " + id};
    c.service_state = state;
    // Goes through from_json, so the tests use the same keys as a status file and cover the
    // parsing too.
    c.status = core::StatusRecord::from_json(status);
    c.total_uploaded = 0;
    return c;
}

json healthy_record(json extra = json::object()) {
    json record{{"heartbeat", local_iso(5s)},     {"state", "idle"},
                {"server_reachable", true},       {"auth_valid", true},
                {"started_at", local_iso(3600s)}, {"base_path", "/srv/Brovik/acme"}};
    // Keys in extra replace those above and new ones are added: {"auth_valid", false} signs the
    // client out and leaves the rest healthy. A nested object is replaced as a whole.
    record.update(extra);
    return record;
}

// Puts the selected client in two places, as r.selected for the card and as the first entry of
// r.clients for the rows. They are separate copies, so a test that changes r.selected afterwards
// leaves the entry in r.clients as it was. The others follow from rows[1] on.
DashboardReading reading_of(ClientReading selected, std::vector<ClientReading> others = {}) {
    DashboardReading r;
    r.now = NOW;
    r.selected_id = selected.client.id;
    r.selected = selected;
    r.clients.push_back(selected);
    for (auto& other : others) {
        r.clients.push_back(other);
    }
    r.settings.has_token = true;
    r.settings.email = "admin@acme.example";
    r.settings.interval_minutes = "1";
    r.monitor_state = core::ServiceState::Running;
    // The desired and the configured account are the same here, so the account line has no "next
    // start" part unless a test changes one of them.
    r.desired_account = core::AccountDescription{"LocalSystem", "general"};
    r.configured_account = "LocalSystem";
    // Ten seconds old, so the central status counts as current and its SMTP and SNMP states are
    // shown.
    r.central_status =
        json{{"heartbeat", local_iso(10s)}, {"smtp_state", "ready"}, {"snmp", "listening"}};
    return r;
}

DashboardView view_of(const DashboardReading& r, manager::ViewContext c = context()) {
    return manager::build_view(r, c);
}

// One service state and heartbeat age with what the card and the row must show. The two are listed
// separately because they do not always agree. A negative age is a heartbeat ahead of the clock.
struct StateCase {
    std::string name;
    core::ServiceState service_state;
    std::chrono::seconds heartbeat_age;
    std::string card_state;
    std::string dot;
    std::string row_status;
    std::string row_colour;
};

class CardAndRowStateTest : public ::testing::TestWithParam<StateCase> {};

TEST_P(CardAndRowStateTest, ShowTheStateByTheFirstMatchingLine) {
    const auto& c = GetParam();
    json record = healthy_record();
    // Only the heartbeat and the service state vary; the rest of the record stays healthy, so no
    // sign-in or server notice takes the place of the state.
    record["heartbeat"] = local_iso(c.heartbeat_age);
    const auto view = view_of(reading_of(client("acme", c.service_state, record)));
    EXPECT_EQ(view.card.state.text, c.card_state);
    EXPECT_EQ(view.card.dot_colour, c.dot);
    ASSERT_EQ(view.rows.size(), 1u);
    EXPECT_EQ(view.rows[0].status.text, c.row_status);
    EXPECT_EQ(view.rows[0].status.colour, c.row_colour);
}

// The limit for a heartbeat lies between 59 and 60 seconds: at 60 both card and row call the
// engine silent. A heartbeat 10 seconds ahead of the clock still counts as running on the card,
// but the row waits for a status. For an unknown service state the card says "Stopped" and the row
// "Status unavailable". The card writes three dots where the row has an ellipsis character. The
// case names become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    States, CardAndRowStateTest,
    ::testing::Values(StateCase{"Running", core::ServiceState::Running, 5s, "Running", colour::OK,
                                "Running", colour::OK},
                      StateCase{"At59Seconds", core::ServiceState::Running, 59s, "Running",
                                colour::OK, "Running", colour::OK},
                      StateCase{"At60SecondsStale", core::ServiceState::Running, 60s,
                                "Running, not responding yet", colour::WARN,
                                "Running \u00b7 awaiting status", colour::WARN},
                      StateCase{"AheadOfTheClock", core::ServiceState::Running, -10s, "Running",
                                colour::OK, "Running \u00b7 awaiting status", colour::WARN},
                      StateCase{"Stopped", core::ServiceState::Stopped, 5s, "Stopped",
                                colour::ERROR_RED, "Stopped", colour::MUTED},
                      StateCase{"Unknown", core::ServiceState::Unknown, 5s, "Stopped",
                                colour::ERROR_RED, "Status unavailable", colour::MUTED},
                      StateCase{"NotInstalled", core::ServiceState::NotInstalled, 5s,
                                "Not installed", colour::ERROR_RED, "Not installed", colour::MUTED},
                      StateCase{"Starting", core::ServiceState::Starting, 5s, "Starting...",
                                colour::WARN, "Starting\u2026", colour::MUTED},
                      StateCase{"Stopping", core::ServiceState::Stopping, 5s, "Stopping...",
                                colour::WARN, "Stopping\u2026", colour::MUTED}),
    [](const auto& info) { return info.param.name; });

// The engine is healthy but already uploading, so a second upload cannot be started.
TEST(DashboardView, UploadingEngine) {
    const auto view = view_of(reading_of(
        client("acme", core::ServiceState::Running, healthy_record({{"state", "uploading"}}))));
    EXPECT_EQ(view.card.state.text, "Running - uploading");
    EXPECT_EQ(view.rows[0].status.text, "Uploading");
    EXPECT_FALSE(view.card.start_upload);
    EXPECT_EQ(view.tray.state, core::EngineState::Uploading);
}

// Covers the full card of a healthy engine. The "x" in finished_at is no time at all, yet the
// counts of the cycle are still shown.
TEST(DashboardView, HealthyEngineEnablesTheCommandsAndShowsTheCycle) {
    const auto view = view_of(reading_of(client(
        "acme", core::ServiceState::Running,
        healthy_record({{"failed_files", 3},
                        {"last_cycle", {{"finished_at", "x"}, {"success", 7}, {"failed", 2}}},
                        {"next_upload_time", "14:06"},
                        {"last_upload_time", "14:04"},
                        {"last_error", "Upload failed: Timeout"}}))));
    const auto& c = view.card;
    EXPECT_TRUE(c.start_upload);
    EXPECT_TRUE(c.retry_failed);
    EXPECT_TRUE(c.check_updates);
    // The service is running, so it can be stopped and restarted but not started.
    EXPECT_FALSE(c.start);
    EXPECT_TRUE(c.stop);
    EXPECT_TRUE(c.restart);
    EXPECT_EQ(c.last_result, "7 uploaded, 2 failed");
    EXPECT_EQ(c.failed_files, (manager::Shown{"3", colour::WARN}));
    EXPECT_EQ(c.next_upload, "14:06");
    EXPECT_EQ(c.last_upload, "14:04");
    EXPECT_EQ(c.last_error, "Upload failed: Timeout");
    EXPECT_EQ(c.auto_upload, "Every 1 min");
    EXPECT_EQ(c.account.text, "Signed in as admin@acme.example");
    EXPECT_EQ(c.sign_text, "Sign Out");
    // Built from base_path "/srv/Brovik/acme" in the record, with the fixed subfolders added.
    EXPECT_EQ(c.upload_folder, "/srv/Brovik/acme/Upload Folders/ToBrovik");
    // The first 16 characters end at the minutes, as in "2026-03-01 13:05", so the seconds are
    // dropped.
    EXPECT_EQ(c.detail, "Since " + format_timestamp(platform::to_local(NOW - 3600s)).substr(0, 16));
    EXPECT_TRUE(view.tray.can_upload);
    EXPECT_EQ(view.tray.label, "Running");
}

// With no record there is no auth_valid to go by, so the account line falls back on the stored
// token and e-mail address. The commands that need an answering engine stay off.
TEST(DashboardView, NoStatusFileWhileRunningTrustsTheStoredToken) {
    const auto view = view_of(reading_of(client("acme", core::ServiceState::Running)));
    EXPECT_EQ(view.card.state.text, "Running, not responding yet");
    EXPECT_FALSE(view.card.start_upload);
    EXPECT_FALSE(view.card.retry_failed);
    EXPECT_FALSE(view.card.check_updates);
    EXPECT_EQ(view.card.account.text, "Signed in as admin@acme.example");
    EXPECT_EQ(view.card.next_upload, "-");
}

TEST(DashboardView, SignedOutClient) {
    // The settings still hold a token, but the engine reports that it is not valid, and the
    // engine's word decides.
    auto r = reading_of(
        client("acme", core::ServiceState::Running, healthy_record({{"auth_valid", false}})));
    const auto view = view_of(r);
    EXPECT_EQ(
        view.card.account,
        (manager::Shown{"Not signed in. Uploads are paused until you sign in.", colour::WARN}));
    EXPECT_EQ(view.card.sign_text, "Sign In");
    EXPECT_TRUE(view.needs_signin);
    EXPECT_EQ(view.rows[0].status.text, "Running \u00b7 sign-in required");
    EXPECT_FALSE(view.card.start_upload);
    EXPECT_EQ(view.tray.label, "Not signed in. Uploads are paused until you sign in.");
}

TEST(DashboardView, TokenWithoutEmail) {
    auto r = reading_of(client("acme", core::ServiceState::Running, healthy_record()));
    // The token stays, so the client remains signed in; only the address drops out of the text.
    r.settings.email.clear();
    EXPECT_EQ(view_of(r).card.account.text, "Signed in");
}

TEST(DashboardView, UnreachableServer) {
    // Both flags are false, to show which one wins: the card and the row name the server, as a
    // sign-in cannot be judged without it, while the tray names the sign-in.
    auto r =
        reading_of(client("acme", core::ServiceState::Running,
                          healthy_record({{"server_reachable", false}, {"auth_valid", false}})));
    const auto view = view_of(r);
    EXPECT_EQ(view.card.account.text,
              "Upload server not reachable. Uploads resume automatically when it is.");
    EXPECT_EQ(view.rows[0].status.text, "Running \u00b7 server unreachable");
    // Signed out wins over unreachable in the tray's label.
    EXPECT_EQ(view.tray.label, "Not signed in. Uploads are paused until you sign in.");
}

TEST(DashboardView, ActivationRequiredHints) {
    // A reactivation waits for confirmation by mail. The hint comes as a second line under the
    // account, which itself still counts as signed in.
    auto pending = reading_of(client(
        "acme", core::ServiceState::Running,
        healthy_record({{"activation_required", true}, {"reactivation", {{"pending", true}}}})));
    EXPECT_EQ(view_of(pending).card.account.text,
              "Signed in as admin@acme.example\nHeractivatie vereist. Controleer de activatiemail "
              "en bevestig de koppeling.");
    // Nothing is pending and next_attempt 0 means that no attempt is planned, so the hint sends
    // the user to the sign-in.
    auto waiting = reading_of(
        client("acme", core::ServiceState::Running,
               healthy_record({{"activation_required", true},
                               {"reactivation", {{"pending", false}, {"next_attempt", 0}}}})));
    EXPECT_EQ(view_of(waiting).card.account.text,
              "Signed in as admin@acme.example\nHeractivatie vereist. Open Aanmelden als opnieuw "
              "activeren niet automatisch beschikbaar is.");
    // A next_attempt other than 0 gives a line with the time of the attempt. Only the words before
    // the time are compared.
    auto scheduled = reading_of(client(
        "acme", core::ServiceState::Running,
        healthy_record({{"activation_required", true},
                        {"reactivation", {{"pending", false}, {"next_attempt", 1772370000}}}})));
    EXPECT_NE(view_of(scheduled).card.account.text.find("Volgende heractivatiepoging: "),
              std::string::npos);
}

TEST(DashboardView, UpdateNotices) {
    // 1.3.0 is newer than the program's 1.2.2, so both the notice and the button for the download
    // appear.
    auto r = reading_of(client("acme", core::ServiceState::Running,
                               healthy_record({{"pending_update", "1.3.0"},
                                               {"update_url",
                                                "https://downloads.brovik.example/software/"
                                                "Brovik-Tarvel-Server-Setup-v1.3.0.exe"}})));
    auto view = view_of(r);
    EXPECT_EQ(view.card.update_notice.text,
              "Update available: 1.3.0. Run the latest Tarvel Server setup to install it.");
    EXPECT_TRUE(view.card.open_update);
    ASSERT_EQ(view.updates.size(), 1u);
    // Each entry pairs a client id with the version pending for it.
    EXPECT_EQ(view.updates[0], std::make_pair(std::string("acme"), std::string("1.3.0")));

    // The program's own version is no update.
    r.selected.status.pending_update = "1.2.2";
    // Only r.selected was changed, so these checks look at the card alone; the entry in r.clients
    // still has 1.3.0.
    view = view_of(r);
    EXPECT_EQ(view.card.update_notice.text, "");
    EXPECT_FALSE(view.card.open_update);

    // A failed check replaces the text; the download still follows the version.
    r.selected.status.pending_update = "1.3.0";
    r.selected.status.update_check_error = "ConnectionError";
    view = view_of(r);
    EXPECT_EQ(view.card.update_notice.text,
              "The update list could not be checked; uploads continue.");
    EXPECT_TRUE(view.card.open_update);
}

TEST(DashboardView, NoClientsConfigured) {
    // Built by hand, because reading_of puts in at least one client. selected_id names a client
    // that is not in the list.
    DashboardReading r;
    r.now = NOW;
    r.selected_id = "default";
    r.monitor_state = core::ServiceState::NotInstalled;
    // With no client to report an update, the notice comes from the central status. That status
    // has no heartbeat, so it is stale, and the line below can give no "since" time.
    r.central_status = json{{"pending_update", "2.0.0"}, {"update_url", "https://x/y.exe"}};
    const auto view = view_of(r);
    EXPECT_FALSE(view.client_exists);
    EXPECT_EQ(view.card.heading, "No clients configured");
    EXPECT_EQ(view.card.state, (manager::Shown{"No clients configured", colour::MUTED}));
    // The dot has no colour at all here, which is not the same as a muted one.
    EXPECT_FALSE(view.card.dot_colour);
    // Joined with "or", so a single enabled button is enough to fail the check.
    EXPECT_FALSE(view.card.start || view.card.stop || view.card.restart || view.card.sign ||
                 view.card.start_upload || view.card.retry_failed || view.card.schedule ||
                 view.card.check_updates || view.card.open_upload || view.card.open_logs ||
                 view.card.client_settings);
    EXPECT_EQ(view.card.update_notice.text, "Update available: 2.0.0");
    EXPECT_TRUE(view.card.open_update);
    // Monitoring can be started without any client; it only has to be not running.
    EXPECT_TRUE(view.card.start_monitoring);
    EXPECT_EQ(view.card.running_summary, "Services running: 0 / 0");
    EXPECT_EQ(view.card.general_line,
              "General account: LocalSystem (root) \u00b7 Monitoring: "
              "not_installed \u00b7 status stale");
}

TEST(DashboardView, HeaderAndCentralMonitoring) {
    // One client of the two is running, which gives the "1 / 2" below.
    auto r = reading_of(client("acme", core::ServiceState::Running, healthy_record()),
                        {client("b", core::ServiceState::Stopped)});
    r.general_account = ".\\svc-tarvel";
    auto view = view_of(r);
    EXPECT_EQ(view.card.running_summary, "Services running: 1 / 2");
    EXPECT_EQ(view.card.general_line,
              "General account: .\\svc-tarvel \u00b7 Monitoring: running \u00b7 SMTP: ready "
              "\u00b7 SNMP: listening");
    EXPECT_FALSE(view.card.start_monitoring);
    // A monitor service that stopped or was removed left its last states behind.
    r.monitor_state = core::ServiceState::NotInstalled;
    // A heartbeat of 60 seconds is stale, so the SMTP and SNMP states give way to the time of the
    // last sign of life.
    r.central_status->at("heartbeat") = local_iso(60s);
    view = view_of(r);
    EXPECT_EQ(view.card.general_line,
              "General account: .\\svc-tarvel \u00b7 Monitoring: not_installed \u00b7 status stale "
              "since " +
                  manager::format_iso(local_iso(60s)));
    // Without any central status the line drops the state of the monitor service as well and says
    // only that there is no status.
    r.central_status.reset();
    view = view_of(r);
    EXPECT_EQ(view.card.general_line,
              "General account: .\\svc-tarvel \u00b7 central monitoring status not available");
}

// Two separate locks meet here: acme is busy and a dialog is open. The busy state turns off acme's
// own buttons, and the open dialog turns off the actions of the other client too, which can still
// be started.
TEST(DashboardView, BusyClientAndOpenDialog) {
    auto r = reading_of(client("acme", core::ServiceState::Running, healthy_record()),
                        {client("b", core::ServiceState::Stopped)});
    auto view = view_of(r, context({"acme"}, true));
    EXPECT_EQ(view.rows[0].status, (manager::Shown{"Please wait\u2026", colour::WARN}));
    EXPECT_FALSE(view.rows[0].start || view.rows[0].stop || view.rows[0].actions);
    EXPECT_FALSE(view.card.stop || view.card.restart || view.card.start_upload);
    EXPECT_FALSE(view.card.sign);
    EXPECT_FALSE(view.card.client_settings);
    EXPECT_TRUE(view.tray.dialog_open);
    EXPECT_TRUE(view.rows[1].start);
    EXPECT_FALSE(view.rows[1].actions);
}

TEST(DashboardView, Counters) {
    auto acme = client("acme", core::ServiceState::Running, healthy_record());
    // Seven digits, so the text needs two separators.
    acme.total_uploaded = 1234567;
    acme.last_cycle_timestamp = "2026-03-01T14:05:09";
    auto broken = client("b", core::ServiceState::Stopped);
    // No value is different from 0: the count could not be read, so the row says so and points to
    // the logs instead of showing a zero.
    broken.total_uploaded.reset();
    const auto view = view_of(reading_of(acme, {broken}));
    EXPECT_EQ(view.rows[0].uploaded, (manager::Shown{"1,234,567", colour::TEXT}));
    EXPECT_EQ(view.rows[0].last_cycle, "2026-03-01 14:05");
    EXPECT_EQ(view.rows[1].uploaded, (manager::Shown{"Unavailable", colour::WARN}));
    EXPECT_EQ(view.rows[1].last_cycle, "Check logs");
}

// While the engine runs, the line names the account it reports, and not the configured one. The
// account for the next start is added only when it is a different one.
TEST(DashboardView, AccountLineFollowsTheRunningEngine) {
    auto r = reading_of(client("acme", core::ServiceState::Running,
                               healthy_record({{"windows_account", ".\\svc-a"}})));
    EXPECT_EQ(view_of(r).card.account_line,
              ".\\svc-a \u00b7 general \u00b7 next start: LocalSystem");
    // NT AUTHORITY\SYSTEM and LocalSystem are two names for the same Windows account, so no change
    // is announced.
    r.selected.status.windows_account = "NT AUTHORITY\\SYSTEM";
    EXPECT_EQ(view_of(r).card.account_line, "NT AUTHORITY\\SYSTEM \u00b7 general");
}

// The toolkit sets the process's locale from the machine's: the account names still
// compare without ASCII case under a locale whose capital I folds to a dotless i.
TEST(DashboardView, AccountNamesCompareAsAsciiUnderASingleByteLocale) {
    const TurkishSingleByteLocale turkish;
    auto r =
        reading_of(client("acme", core::ServiceState::Running, healthy_record(json::object())));
    r.selected.status.windows_account = "NT AUTHORITY\\SYSTEM";
    EXPECT_EQ(view_of(r).card.account_line, "NT AUTHORITY\\SYSTEM \u00b7 general");
    // These names differ only in case and contain an I, the letter that a Turkish locale folds
    // differently. A comparison through the locale would see two accounts and add a next start.
    r.selected.status.windows_account = "CORP\\SVC-IMPORT";
    r.desired_account = core::AccountDescription{"corp\\svc-import", "client"};
    EXPECT_EQ(view_of(r).card.account_line, "CORP\\SVC-IMPORT \u00b7 client");
}

TEST(DashboardView, AccountLineNamesThePolicyAndTheNextStart) {
    // The service is stopped and no engine reports an account, so the line shows the configured
    // one.
    auto r = reading_of(client("acme", core::ServiceState::Stopped));
    r.desired_account = core::AccountDescription{"CORP\\svc-scan", "client"};
    r.configured_account = "CORP\\svc-scan";
    EXPECT_EQ(view_of(r).card.account_line, "CORP\\svc-scan \u00b7 client");
    // The service is still set to LocalSystem while the policy asks for another account, which
    // therefore takes effect at the next start.
    r.configured_account = "LocalSystem";
    EXPECT_EQ(view_of(r).card.account_line,
              "LocalSystem \u00b7 client \u00b7 next start: CORP\\svc-scan");
    r.desired_account = core::AccountDescription{"CORP\\svc-old", "client (existing)"};
    // Differs from the desired account only in case, so it counts as the same; the line keeps the
    // spelling of the service.
    r.configured_account = "corp\\SVC-OLD";
    EXPECT_EQ(view_of(r).card.account_line, "corp\\SVC-OLD \u00b7 client (existing)");
    // Without a desired account there is nothing to compare with, so the whole line is replaced,
    // even though the configured account is known.
    r.desired_account.reset();
    EXPECT_EQ(view_of(r).card.account_line, "Account unavailable; check the system service");
}

TEST(DashboardView, ScheduleOff) {
    auto r = reading_of(client("acme", core::ServiceState::Running,
                               healthy_record({{"next_upload_time", "14:06"}})));
    // The record still carries a next upload at 14:06, but the setting wins and the time is not
    // shown.
    r.settings.schedule_enabled = false;
    const auto view = view_of(r);
    EXPECT_EQ(view.card.auto_upload, "Off");
    EXPECT_EQ(view.card.next_upload, "-");
    EXPECT_EQ(view.card.schedule_text, "Enable Auto Upload");
}

// Checks the edges of the helpers: the first separator comes at 1000, and format_iso cuts off the
// seconds and gives "-" for a missing or unreadable time. upload_root ends in the same folder for
// a base path with a closing slash and for one that ends in FTPS, which it leaves out.
TEST(DashboardViewHelpers, SmallFunctions) {
    EXPECT_EQ(manager::group_digits(0), "0");
    EXPECT_EQ(manager::group_digits(999), "999");
    EXPECT_EQ(manager::group_digits(1000), "1,000");
    EXPECT_EQ(manager::group_digits(1234567), "1,234,567");
    EXPECT_EQ(manager::format_iso("2026-03-01T14:05:59"), "2026-03-01 14:05");
    EXPECT_EQ(manager::format_iso("yesterday"), "-");
    EXPECT_EQ(manager::format_iso(std::nullopt), "-");
    EXPECT_EQ(manager::upload_root("/srv/Brovik/acme/FTPS"),
              "/srv/Brovik/acme/Upload Folders/ToBrovik");
    EXPECT_EQ(manager::upload_root("/srv/Brovik/acme/"),
              "/srv/Brovik/acme/Upload Folders/ToBrovik");
    // The parts are compared as numbers: as text, "10" would come before "9".
    EXPECT_TRUE(manager::newer_version("1.2.10", "1.2.9"));
    // Release candidates sort before their release.
    EXPECT_TRUE(manager::newer_version("1.5.0RC1", "1.3.0"));
    EXPECT_TRUE(manager::newer_version("1.5.0", "1.5.0.RC2"));
    EXPECT_FALSE(manager::newer_version("1.5.0RC1", "1.5.0"));
    // A version needs three parts; "1.3" is not accepted as one and so is never newer, although 3
    // is more than 2. The same goes for a word such as "next" below.
    EXPECT_FALSE(manager::newer_version("1.3", "1.2.2"));
    EXPECT_FALSE(manager::newer_version("1.2.2", "1.2.2"));
    EXPECT_FALSE(manager::newer_version("1.1.9", "1.2.2"));
    EXPECT_FALSE(manager::newer_version("next", "1.2.2"));
}

}  // namespace
}  // namespace tarvel::test
