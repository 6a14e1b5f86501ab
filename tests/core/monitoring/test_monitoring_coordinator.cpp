/*
 * Drives MonitoringCoordinator through its cycles and checks what comes out: client rows and
 * summary, status.json, the metrics endpoint, SNMP, error mails, daily reports and update notices.
 * The fixture supplies the surroundings: a client registry, settings, a local download host, and
 * two clocks that advance() moves together, so that intervals need not pass in real time. The
 * usual path is to write a client's files, run a cycle and look at the result from outside. State
 * that must outlive a coordinator is checked by making a second one over the same files.
 */
#include "core/monitoring/monitoring_coordinator.hpp"

#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <tuple>
#include <utility>

#include "common/json.hpp"
#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/monitoring/error_mail.hpp"
#include "core/monitoring/journal_claim.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/protected_secret.hpp"
#include "core/upload/daily_reports.hpp"
#include "support/child_process.hpp"
#include "support/http_get.hpp"
#include "support/log_capture.hpp"
#include "support/own_monitoring.hpp"
#include "support/reserved_port.hpp"
#include "support/smtp_server.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using monitoring_settings::Sections;
using std::chrono::steady_clock;
using test::read_file;
using test::SmtpServer;
using test::write_file;
using namespace std::chrono_literals;

// The plain secrets go through protect() into the settings and as they are to snmpwalk, so both
// sides have to use these two.
constexpr const char* AUTH = "coordinator-auth";
constexpr const char* PRIV = "coordinator-priv";

// Local time to the second and without a zone, the form in which the status files here hold their
// times.
std::string local_iso(std::chrono::system_clock::time_point time) {
    return fmt::format("{:%Y-%m-%dT%H:%M:%S}",
                       fmt::localtime(std::chrono::system_clock::to_time_t(time)));
}

// Throws for a missing key (at) and for a value of another type (std::get), so a figure of the
// wrong kind fails the test that asks for it. text() does the same for strings.
std::int64_t integer(const snmp::Metrics& metrics, const std::string& key) {
    return std::get<std::int64_t>(metrics.at(key));
}

std::string text(const snmp::Metrics& metrics, const std::string& key) {
    return std::get<std::string>(metrics.at(key));
}

// Members are built in the order they stand in, and later ones use earlier ones: the download host
// is given the manifest's path, and the environment variable the host's certificate file. Teardown
// runs the other way round, so the variable goes before the host and machine goes last.
class CoordinatorTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    test::TempDir dir;
    // One minute before eight, so that a step of 60 seconds reaches the time of the daily report.
    test::FakeClock wall{test::local_time(2026, 3, 14, 7, 59, 0)};
    // Shared, because a coordinator is given a function that reads it: a step made by advance()
    // reaches coordinators that already exist.
    std::shared_ptr<steady_clock::time_point> monotonic =
        std::make_shared<steady_clock::time_point>(steady_clock::now());
    AccountRegistry registry;
    // The download host, whose manifest names this build's version unless a test says
    // otherwise, so that no update check fails and logs an error of its own.
    fs::path manifest = dir / "versions.txt";
    test::Standin standin{{"--versions-file", manifest.string()}};
    test::ScopedEnv trust{"SSL_CERT_FILE", standin.ca_file().string()};

    void SetUp() override {
        // The host was given just the manifest's path. The content is written here, before a
        // coordinator can ask for it, and a test may replace it later. The settings file then
        // points the update check at the local host.
        write_file(manifest, installer_line("1.2.2"));
        write_file(application_settings::settings_path(),
                   "[SETTINGS]\ndownload_url = " + standin.origin() + "\n");
    }
    static std::string installer_line(const std::string& version) {
        return "Tarvel_Server: https://127.0.0.1/software/Brovik-Tarvel-Server-Setup-v" + version +
               ".exe\n";
    }

    CoordinatorClocks clocks() const {
        return {wall, [now = monotonic] { return *now; }};
    }
    // Both clocks move by the same step, so that an interval and an age still agree when they are
    // measured on different clocks.
    void advance(std::chrono::seconds by) {
        *monotonic += by;
        wall.set(wall.now() + by);
    }
    std::string add_client(const std::string& name) {
        return registry.add(name, machine.root() / ("root-" + name), machine.root() / "legacy").id;
    }
    void remove_client(const std::string& id) {
        registry.remove(id, [](const ClientId&) {});
    }
    void write_status(const std::string& id, const json& status) {
        write_file(get_status_file(ClientId(id)), status.dump(2));
    }
    // A healthy client: its heartbeat is the present moment of the test clock, so its age is 0,
    // and its last cycle ended 60 seconds earlier. The tests look for the figures given here, such
    // as the 40 uploads, in rows, summary and metrics text.
    json fresh_status() const {
        return {{"version", "1.2.2"},
                {"state", "idle"},
                {"heartbeat", local_iso(wall.now())},
                {"server_reachable", true},
                {"auth_valid", true},
                {"schedule_enabled", true},
                {"failed_files", 0},
                {"last_cycle",
                 {{"finished_at", local_iso(wall.now() - 60s)}, {"success", 3}, {"failed", 1}}},
                {"statistics", {{"total_uploaded", 40}, {"total_failed", 2}}},
                {"statistics_valid", true},
                {"monitoring",
                 {{"error_count", 5}, {"smtp", "ready"}, {"last_action", "upload_cycle"}}}};
    }
    // General settings with mail through the relay, SNMP when a port is given, and daily
    // reports when they have recipients.
    void save_general(int smtp_port, std::optional<std::uint16_t> snmp_port = std::nullopt,
                      const std::string& report_recipients = "") {
        // Starting from the defaults leaves the sections not touched here as they would be on a
        // new machine. Secrets are stored through protect(), so a plain password must not be put
        // in directly.
        Sections sections = monitoring_settings::defaults();
        auto& smtp = sections["SMTP"];
        smtp["enabled"] = "true";
        smtp["host"] = "127.0.0.1";
        smtp["port"] = std::to_string(smtp_port);
        smtp["security"] = "relay";
        smtp["sender"] = "tarvel@example.com";
        smtp["recipients"] = "ops@example.com";
        if (snmp_port) {
            sections["SNMP"]["enabled"] = "true";
            sections["SNMP"]["port"] = std::to_string(*snmp_port);
            sections["SNMP"]["auth_password"] = protect(AUTH);
            sections["SNMP"]["priv_password"] = protect(PRIV);
        }
        if (!report_recipients.empty()) {
            sections["REPORT"]["enabled"] = "true";
            sections["REPORT"]["recipients"] = report_recipients;
        }
        monitoring_settings::save(application_settings::settings_path(), sections);
    }
    // Appends, so a second call on the same day adds to the same file. Numbering starts at 0 in
    // each call, which is why tests tell calls apart by the text in what. The file is named by the
    // real date, while the records carry a fixed time that the mail test searches for.
    void journal(const fs::path& folder, const std::string& source, int count,
                 const std::string& what = "failure") const {
        // Today's file: the journal's clean-up removes older ones.
        const std::string day = fmt::format(
            "{:%Y-%m-%d}",
            fmt::localtime(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
        fs::create_directories(folder / "error-events");
        std::ofstream out(folder / "error-events" / ("errors-" + day + ".jsonl"), std::ios::app);
        for (int i = 0; i < count; ++i) {
            // The journal has one object per line; dump() without an indent adds no line break of
            // its own.
            out << json{{"time", "2026-03-14T07:00:00"},
                        {"source", source},
                        {"message", what + " " + std::to_string(i)}}
                       .dump()
                << "\n";
        }
    }
    // Reads the file afresh at each call, so it shows what the latest cycle wrote.
    json machine_status() const {
        return parse_json(read_file(application_settings::directory() / "status.json"), "status");
    }
};

TEST_F(CoordinatorTest, RowNumbersAreStableAndNeverReused) {
    const std::string a = add_client("Alpha");
    const std::string b = add_client("Beta");
    {
        // Numbers follow the order in which clients are met: the legacy client has 1, then Alpha 2
        // and Beta 3. The inner scope ends this coordinator, so the next one can know the numbers
        // only from the stored state.
        MonitoringCoordinator coordinator(clocks());
        coordinator.refresh_clients();
        EXPECT_EQ(coordinator.state().indexes,
                  (std::map<std::string, std::int64_t>{{"default", 1}, {a, 2}, {b, 3}}));
    }
    remove_client(a);
    const std::string c = add_client("Gamma");
    MonitoringCoordinator restarted(clocks());
    restarted.refresh_clients();
    // Alpha's 2 stays taken after its removal, and Gamma gets 4 instead of filling the gap. A
    // monitoring system that keeps history by row number would otherwise add Gamma's figures to
    // Alpha's.
    const auto rows = restarted.client_metrics();
    EXPECT_EQ(rows.size(), 3U);
    EXPECT_FALSE(rows.contains(2));
    EXPECT_EQ(text(rows.at(3), "client_id"), b);
    EXPECT_EQ(text(rows.at(4), "client_id"), c);
    EXPECT_EQ(text(rows.at(4), "client_name"), "Gamma");
    // The number stays in the state without a row to go with it; this is what keeps it from being
    // given out again.
    EXPECT_EQ(restarted.state().indexes.at(a), 2);
    const json stored = parse_json(
        read_file(application_settings::directory() / "coordinator-state.json"), "state");
    EXPECT_EQ(stored["indexes"][c], 4);
}

TEST_F(CoordinatorTest, RowsComeFromTheStatusFileAndTheServiceState) {
    const std::string id = add_client("Acme");
    write_status(id, fresh_status());
    // Installed but not started, while the status file says idle: the two disagree, so that the
    // row shows which one wins.
    ServiceControl().install(ClientId(id), false);
    MonitoringCoordinator coordinator(clocks());
    coordinator.refresh_clients();
    const auto rows = coordinator.client_metrics();

    const auto& acme = rows.at(2);
    EXPECT_EQ(text(acme, "state"), "stopped") << "a stopped service, whatever its file says";
    EXPECT_EQ(integer(acme, "health"), 2);
    EXPECT_EQ(integer(acme, "heartbeat_age"), 0);
    EXPECT_EQ(integer(acme, "reachable"), 1);
    EXPECT_EQ(integer(acme, "last_cycle_success"), 3);
    // The file has local time without a zone; the row must turn it back into the same epoch
    // second.
    EXPECT_EQ(integer(acme, "last_cycle_at"),
              std::chrono::system_clock::to_time_t(wall.now() - 60s));
    EXPECT_EQ(integer(acme, "total_uploaded"), 40);
    EXPECT_EQ(integer(acme, "error_count"), 5);
    EXPECT_EQ(text(acme, "smtp_state"), "ready");
    EXPECT_EQ(text(acme, "reactivation_state"), "idle");
    EXPECT_EQ(text(acme, "version"), "1.2.2");
    EXPECT_EQ(integer(acme, "windows_start_type"), 2);

    // The legacy client has neither a service nor a status file.
    const auto& legacy = rows.at(1);
    EXPECT_EQ(text(legacy, "state"), "not_installed");
    // A missing heartbeat gives a fixed marker value and a missing version an empty text, so the
    // row keeps its keys even without a status file.
    EXPECT_EQ(integer(legacy, "heartbeat_age"), UNKNOWN_HEARTBEAT_AGE);
    EXPECT_EQ(integer(legacy, "health"), 2);
    EXPECT_EQ(text(legacy, "version"), "");

    const auto summary = coordinator.snapshot();
    EXPECT_EQ(text(summary, "client_id"), "application");
    EXPECT_EQ(text(summary, "client_name"), "All clients");
    EXPECT_EQ(integer(summary, "total_uploaded"), 40);
    // Acme's row has 1, yet the summary has 0: one client that is not reachable decides it. The
    // uploads above are added up instead, here 40 and nothing.
    EXPECT_EQ(integer(summary, "reachable"), 0);
    EXPECT_EQ(integer(summary, "health"), 2);
}

// The endpoint serves what the SNMP agent serves, follows the general settings at the
// next reload, and stops with the coordinator.
TEST_F(CoordinatorTest, TheMetricsEndpointServesTheSummaryAndEachClientRow) {
    const std::string id = add_client("Acme");
    write_status(id, fresh_status());
    const std::uint16_t port = test::unused_tcp_port();
    Sections sections = monitoring_settings::defaults();
    sections["METRICS"] = {{"enabled", "true"},
                           {"host", "127.0.0.1"},
                           {"port", std::to_string(port)},
                           {"allowed_hosts", "127.0.0.1"}};
    monitoring_settings::save(application_settings::settings_path(), sections);
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
    // Saved again within the file system's time granularity, the file must still read
    // as changed.
    const auto later = [](const fs::path& file) {
        fs::last_write_time(file, fs::last_write_time(file) + 1s);
    };
    {
        MonitoringCoordinator coordinator(clocks());
        // A cycle reloads the settings, and this is where the endpoint starts or stops. The status
        // file written by the same cycle names its state, so file and port can be compared.
        coordinator.run_cycle();
        EXPECT_EQ(machine_status()["metrics"], "listening");
        const std::string text = test::http_get(url).body;
        EXPECT_NE(text.find("tarvel_uploaded_documents_total{client_id=\"" + id +
                            "\",client_name=\"Acme\"} 40\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("tarvel_uploaded_documents_total{client_id=\"application\","
                            "client_name=\"All clients\"} 40\n"),
                  std::string::npos);
        EXPECT_NE(text.find("tarvel_last_cycle_timestamp_seconds{client_id=\"" + id + "\""),
                  std::string::npos);
        EXPECT_EQ(test::http_get(url, {"GET", "", "127.0.0.2"}).status, 403);

        // sections still holds the host and port, so just the switch changes, and the same url
        // answers again after the third cycle.
        sections["METRICS"]["enabled"] = "false";
        monitoring_settings::save(application_settings::settings_path(), sections);
        later(application_settings::settings_path());
        coordinator.run_cycle();
        EXPECT_EQ(machine_status()["metrics"], "disabled");
        EXPECT_EQ(test::http_get(url).status, 0) << "nothing listens any more";
        sections["METRICS"]["enabled"] = "true";
        monitoring_settings::save(application_settings::settings_path(), sections);
        later(application_settings::settings_path());
        coordinator.run_cycle();
        EXPECT_EQ(test::http_get(url).status, 200);
    }
    EXPECT_EQ(test::http_get(url).status, 0) << "the endpoint stops with its coordinator";
}

TEST_F(CoordinatorTest, WithoutRowsTheSummaryIsHealthyAndTheStatusFileSaysSo) {
    // An empty account list leaves out even the legacy client, which the other tests find as row
    // 1.
    write_file(registry.path(), R"({"version": 1, "accounts": []})");
    MonitoringCoordinator coordinator(clocks());
    // The steps are called one by one instead of through run_cycle(), so that nothing else a cycle
    // does takes part, such as the update check.
    coordinator.reload();
    coordinator.refresh_clients();
    ASSERT_TRUE(coordinator.client_metrics().empty());
    coordinator.write_status();
    const json status = machine_status();
    // With no client to fail, the summary has its good values: no rows must not read as nothing
    // reachable.
    EXPECT_EQ(status["reachable"], 1);
    EXPECT_EQ(status["authenticated"], 1);
    EXPECT_EQ(status["health"], 1);
    EXPECT_EQ(status["state"], "monitoring");
    EXPECT_EQ(status["smtp_state"], "disabled");
    EXPECT_EQ(status["snmp"], "disabled");
    EXPECT_EQ(status["clients"], json::object());
    EXPECT_EQ(status["heartbeat"], local_iso(wall.now()));
    EXPECT_TRUE(status["pending_update"].is_null());
}

TEST_F(CoordinatorTest, ErrorsOfEveryJournalAreMailedOnceInBatchesAfterDelivery) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    const std::string id = add_client("Acme");
    save_general(server.port());
    fs::create_directories(get_server_data_dir(ClientId(id)) / "error-events");
    fs::create_directories(application_settings::directory() / "error-events");
    // These 430 records and the application's 20 make 450, mailed as 200, 200 and 50: failures 0
    // to 199, then 200 to 399, then 400 to 429 together with machine 0 to 19.
    journal(get_server_data_dir(ClientId(id)), id, 430);
    journal(application_settings::directory(), "application", 20, "machine");
    {
        MonitoringCoordinator coordinator(clocks());
        coordinator.run_cycle();
        coordinator.run_cycle();  // within the interval: nothing more
        ASSERT_EQ(server.received().size(), 1U);
        EXPECT_EQ(coordinator.smtp_state(), "sent");
        const std::string first = server.received()[0].content;
        EXPECT_NE(first.find("Tarvel client: monitor\r\n\r\nCentral Tarvel Server error report\r\n"
                             "\r\n2026-03-14T07:00:00 | Acme | failure 0\r\n"),
                  std::string::npos)
            << first;
        EXPECT_EQ(first.find("failure 200"), std::string::npos);
        // The interval of 300 seconds lets one batch go at a time, even though more records are
        // waiting.
        advance(300s);
        coordinator.run_cycle();
        ASSERT_EQ(server.received().size(), 2U);
    }
    // A restart sends nothing twice; the rest goes at once, as the interval starts anew.
    MonitoringCoordinator restarted(clocks());
    restarted.run_cycle();
    ASSERT_EQ(server.received().size(), 3U);
    const std::string last = server.received()[2].content;
    EXPECT_NE(last.find("| Acme | failure 429"), std::string::npos);
    EXPECT_NE(last.find("| application | machine 19"), std::string::npos);
    // Record 399 closed the second mail. Finding it again here would mean that the restarted
    // coordinator read from a position older than the last delivery.
    EXPECT_EQ(last.find("failure 399\r\n"), std::string::npos);
    // The interval is over but nothing is left, so no empty mail may go.
    advance(300s);
    restarted.run_cycle();
    EXPECT_EQ(server.received().size(), 3U);
    EXPECT_GT(restarted.state().last_sent, 0);
}

// A client whose own mail settings apply, with its service running, as the monitor
// service sees it: its journal, its own mailer on a clock of its own (the interval), its
// own mail server, and its service under the supervisor.
struct OwnMailClient {
    std::string id;
    fs::path data;
    // An offset on the real steady clock, not a time of its own: the mailer's clock runs on as
    // usual, and a test jumps past the interval by adding 300 seconds. It is atomic because the
    // mailer may read it while the test changes it.
    std::shared_ptr<std::atomic<steady_clock::duration>> mailer_time =
        std::make_shared<std::atomic<steady_clock::duration>>(steady_clock::duration::zero());
    std::unique_ptr<ErrorJournal> journal;
    std::unique_ptr<ErrorMailer> mailer;

    // Captures the shared pointer and not the struct, so the clock does not depend on the life of
    // the OwnMailClient.
    ErrorMailer::SteadyClock mailer_clock() const {
        return [time = mailer_time] { return steady_clock::now() + time->load(); };
    }
    // The service starts (again): a new mailer, which mails what the journal holds
    // undelivered at once.
    void start_mailer(int smtp_port) {
        // The old mailer must be gone before the new one is made. The assignment alone would build
        // the new one first, and for a moment two would work on one journal.
        mailer.reset();
        mailer = std::make_unique<ErrorMailer>(
            own_sections(smtp_port).at("SMTP"), std::vector<std::string>{},
            MailerJournal{journal->folder(), {}}, MailerCarry{}, id, mailer_clock());
    }
    // The journal takes the record in any case, the mailer just when one is running. What is
    // logged without a mailer can be mailed from the journal alone.
    void log_error(const std::string& message, std::chrono::system_clock::time_point at) const {
        const log::Record record{log::Level::Error, at, message};
        journal->emit(record);
        if (mailer) {
            mailer->emit(record);
        }
    }
    static monitoring_settings::Sections own_sections(int smtp_port) {
        return test::own_monitoring({.smtp_port = smtp_port,
                                     .snmp_port = test::unused_udp_port(),
                                     .auth_password = "own-auth-secret",
                                     .priv_password = "own-priv-secret",
                                     .sender = "own@example.com",
                                     .recipients = "own-ops@example.com"});
    }
};

// Counts mails and not hits: a text that stands twice in one mail counts once.
int mails_with(const SmtpServer& server, const std::string& text) {
    const auto mails = server.received();
    return static_cast<int>(std::count_if(mails.begin(), mails.end(), [&](const auto& mail) {
        return mail.content.find(text) != std::string::npos;
    }));
}

// Every error record of a client with a mailer of its own reaches exactly one mail: its
// own mailer's, or the monitor service's when that mailer has not mailed it within ten
// minutes or its service is not running; whoever mails it moves the journal's delivered
// position for both.
TEST_F(CoordinatorTest, EachErrorOfAClientWithItsOwnMailerReachesExactlyOneMail) {
    struct Case {
        std::string name;
        bool service_runs;
        // What happens, with "A" and "B" logged through the client's service.
        std::function<void(OwnMailClient&, MonitoringCoordinator&, test::ReservedPort&,
                           std::optional<SmtpServer>&)>
            scenario;
        // How many mails with A and with B the client's own server and the general one must hold
        // at the end. For one record the two numbers add up to 1, or to 0 where the case does not
        // log it.
        int own_a, general_a, own_b, general_b;
    };
    // Moves both of the coordinator's clocks, so 11 minutes also pass its interval of 300 seconds.
    // The mailer's clock is a separate one and stays where it is.
    const auto wall_minutes = [this](int minutes) { advance(std::chrono::minutes(minutes)); };
    // Hands the reserved port over to a server. Until then nothing answers on it, which the mailer
    // meets as a ConnectionError. A scenario thus decides when the client's mail server comes up.
    const auto bring_up = [this](test::ReservedPort& port, std::optional<SmtpServer>& own) {
        own.emplace(dir / ("own-" + std::to_string(port.port())), SmtpServer::Mode::Relay,
                    std::move(port));
    };
    const std::vector<Case> cases = {
        {"own mailer delivers", true,
         [&](auto& client, auto& coordinator, auto& port, auto& own) {
             bring_up(port, own);
             client.start_mailer(own->port());
             client.log_error("A", wall.now());
             // The mail has to be out before the coordinator runs, or the case would not be about
             // a delivered record. After 11 minutes the ten-minute limit is past, and the
             // delivered position is what keeps A out of the general mail.
             ASSERT_TRUE(test::wait_until([&] { return mails_with(*own, "| A") == 1; }));
             coordinator.run_cycle();
             wall_minutes(11);
             coordinator.run_cycle();
         },
         1, 0, 0, 0},
        {"own mailer's server down, then its service restarted", true,
         [&](auto& client, auto& coordinator, auto& port, auto& own) {
             client.start_mailer(port.port());
             client.log_error("A", wall.now());
             ASSERT_TRUE(test::wait_until([&] {
                 return client.mailer->state().delivery_state == "failed: ConnectionError";
             }));
             client.mailer.reset();  // the service stops; A was only in its memory before
             coordinator.run_cycle();
             client.start_mailer(port.port());
             // Waiting for the failed attempt fixes the order: the server comes up after it, and
             // the 300 seconds added to the mailer's clock then make the next attempt due. Without
             // them A would have to wait for the interval in real time.
             ASSERT_TRUE(test::wait_until([&] {
                 return client.mailer->state().delivery_state == "failed: ConnectionError";
             }));
             bring_up(port, own);
             *client.mailer_time = client.mailer_time->load() + std::chrono::seconds(300);
             ASSERT_TRUE(test::wait_until([&] { return mails_with(*own, "| A") == 1; }));
             wall_minutes(11);
             coordinator.run_cycle();
         },
         1, 0, 0, 0},
        {"own mailer's server down for ten minutes", true,
         [&](auto& client, auto& coordinator, auto& port, auto& own) {
             client.start_mailer(port.port());
             client.log_error("A", wall.now());
             ASSERT_TRUE(test::wait_until(
                 [&] { return client.mailer->state().delivery_state.starts_with("failed: "); }));
             // A is 9 minutes old at the first cycle and is left to its own mailer; at 11 minutes
             // the general mail takes it. Once its server is back, the client's mailer must heed
             // the moved position and send B without A.
             wall_minutes(9);
             coordinator.run_cycle();
             wall_minutes(2);
             coordinator.run_cycle();
             bring_up(port, own);
             *client.mailer_time = client.mailer_time->load() + std::chrono::seconds(300);
             client.log_error("B", wall.now());
             ASSERT_TRUE(test::wait_until([&] { return mails_with(*own, "| B") == 1; }));
         },
         0, 1, 1, 0},
        {"service cannot start: no mailer runs", true,
         [&](auto& client, auto& coordinator, auto&, auto&) {
             // The service counts as running, but no mailer was started, so the record stands in
             // the journal alone and nobody reports a failed delivery. The age of the record is
             // all the coordinator has to go by.
             client.log_error("A", wall.now());
             coordinator.run_cycle();
             wall_minutes(10);
             coordinator.run_cycle();
         },
         0, 1, 0, 0},
        {"service stopped", false,
         [&](auto& client, auto& coordinator, auto&, auto&) {
             // The clock moves by just the 300 seconds that follow the scenario, so A is mailed
             // because the service is stopped and not because ten minutes have passed.
             client.log_error("A", wall.now());
             coordinator.run_cycle();
         },
         0, 1, 0, 0},
        {"own SMTP switched to inherited", true,
         [&](auto& client, auto& coordinator, auto& port, auto& own) {
             bring_up(port, own);
             client.start_mailer(own->port());
             client.log_error("A", wall.now());
             ASSERT_TRUE(test::wait_until([&] { return mails_with(*own, "| A") == 1; }));
             // The client's file now hands its mail over to the general settings. A was delivered
             // before the switch and must not come again; B is logged after it and has the general
             // mail as its one way out.
             write_file(client.data / "user.ini", "[SMTP]\ninherit = true\n");
             client.mailer.reset();  // its reload leaves it a mailer that only counts
             client.log_error("B", wall.now());
             coordinator.run_cycle();
             wall_minutes(11);
             coordinator.run_cycle();
         },
         1, 0, 0, 1},
    };
    SmtpServer general(dir / "general", SmtpServer::Mode::Relay);
    // One general server serves the whole loop, and clients of earlier cases stay registered. The
    // counts below therefore search for the client's name together with the record.
    save_general(general.port());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Takes back the minutes by which the case before moved the wall clock. The steady clock
        // is left alone, as it must not run backwards.
        wall.set(std::chrono::system_clock::now());
        OwnMailClient client;
        client.id = add_client(c.name);
        client.data = get_server_data_dir(ClientId(client.id));
        test::ReservedPort port;
        // The port is read here while it is still reserved; a scenario may later move it into a
        // server. The settings are in place before the coordinator is made, so its first cycle
        // already finds a client with mail settings of its own.
        monitoring_settings::save(client.data / "user.ini",
                                  OwnMailClient::own_sections(port.port()));
        client.journal = std::make_unique<ErrorJournal>(client.data, client.id);
        ServiceControl(TARVEL_TEST_SERVICE_EXE).install(ClientId(client.id), c.service_runs);
        std::optional<SmtpServer> own;
        {
            MonitoringCoordinator coordinator(clocks());
            // A first cycle over an empty journal, so that the scenario starts with a coordinator
            // already at work.
            coordinator.run_cycle();
            c.scenario(client, coordinator, port, own);
            client.mailer.reset();
            advance(300s);  // past the general interval: anything left would go now
            coordinator.run_cycle();
        }
        const std::string name = "| " + c.name + " | ";
        for (const auto& [record, own_count, general_count] :
             {std::tuple{"A", c.own_a, c.general_a}, std::tuple{"B", c.own_b, c.general_b}}) {
            // own is empty in the cases that bring up no server for the client; nothing can have
            // arrived there, so the count is 0.
            EXPECT_EQ(own ? mails_with(*own, std::string("| ") + record) : 0, own_count) << record;
            EXPECT_EQ(mails_with(general, name + record), general_count) << record;
        }
        ServiceControl().remove(ClientId(client.id));
    }
}

// Journals kept their positions in the coordinator's state before they had their own:
// what was mailed then is not mailed again.
TEST_F(CoordinatorTest, AJournalWithoutPositionsOfItsOwnStartsFromTheStoredOnes) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    save_general(server.port());
    const std::string id = add_client("Upgraded");
    journal(get_server_data_dir(ClientId(id)), id, 3, "mailed before");
    const std::vector<fs::path> files =
        journal_files(get_server_data_dir(ClientId(id)) / JOURNAL_FOLDER);
    ASSERT_EQ(files.size(), 1U);
    // The stored position is the file's size after the three old records, so reading starts at the
    // record appended next. It has to be on disk before the coordinator is made, which loads its
    // state at creation.
    write_file(application_settings::directory() / COORDINATOR_STATE_FILE,
               json{{"offsets", {{files[0].string(), fs::file_size(files[0])}}}}.dump());
    journal(get_server_data_dir(ClientId(id)), id, 1, "new");

    MonitoringCoordinator coordinator(clocks());
    coordinator.run_cycle();
    ASSERT_EQ(server.received().size(), 1U);
    const std::string mail = server.received()[0].content;
    EXPECT_NE(mail.find("| Upgraded | new 0"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("mailed before"), std::string::npos) << mail;
    EXPECT_TRUE(coordinator.state().offsets.empty()) << "the journal keeps them now";
    EXPECT_TRUE(fs::exists(get_server_data_dir(ClientId(id)) / JOURNAL_FOLDER / DELIVERED_FILE));
}

// A client's damaged delivered positions hold up that client's errors alone, with a
// warning; the others' go.
TEST_F(CoordinatorTest, DamagedPositionsHoldUpOnlyTheirOwnJournal) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    save_general(server.port());
    const std::string damaged = add_client("Damaged");
    const std::string sound = add_client("Sound");
    journal(get_server_data_dir(ClientId(damaged)), damaged, 1, "held up");
    journal(get_server_data_dir(ClientId(sound)), sound, 1, "goes");
    // The array is cut off, so it does not parse. Taking such a file for an empty one would start
    // the journal at 0 and mail old errors again; the records are held back instead.
    write_file(get_server_data_dir(ClientId(damaged)) / JOURNAL_FOLDER / DELIVERED_FILE, "[1, 2");
    test::LogCapture log;
    MonitoringCoordinator coordinator(clocks());
    coordinator.run_cycle();
    ASSERT_EQ(server.received().size(), 1U);
    const std::string mail = server.received()[0].content;
    EXPECT_NE(mail.find("| Sound | goes 0"), std::string::npos) << mail;
    EXPECT_EQ(mail.find("held up"), std::string::npos) << mail;
    EXPECT_TRUE(log.has(log::Level::Warning, "The error journal of " + damaged +
                                                 " cannot be read now (JSONDecodeError)."));
    // The journal passed over does not count as a failed delivery, as the mail itself went out.
    EXPECT_EQ(coordinator.smtp_state(), "sent");
}

TEST_F(CoordinatorTest, AFailedMailKeepsThePositionsAndSendsEverythingLater) {
    // The port is held without a server behind it, so the first attempt fails, and a server can
    // take over the same port later in the test.
    test::ReservedPort reserved;
    const int port = reserved.port();
    save_general(port);
    fs::create_directories(application_settings::directory() / "error-events");
    journal(application_settings::directory(), "application", 2);
    MonitoringCoordinator coordinator(clocks());
    coordinator.run_cycle();
    EXPECT_EQ(coordinator.smtp_state().rfind("failed: ", 0), 0U) << coordinator.smtp_state();
    EXPECT_EQ(integer(coordinator.snapshot(), "health"), 2);
    EXPECT_TRUE(coordinator.state().offsets.empty());

    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay, std::move(reserved));
    journal(application_settings::directory(), "application", 1, "later");
    // A failed attempt uses up the interval as well: the server is up by now, yet the next mail
    // has to wait for the 300 seconds. The two kept records and the later one then go in a single
    // mail.
    coordinator.run_cycle();
    EXPECT_TRUE(server.received().empty()) << "not before the interval";
    advance(300s);
    coordinator.run_cycle();
    ASSERT_EQ(server.received().size(), 1U);
    const std::string mail = server.received()[0].content;
    EXPECT_NE(mail.find("failure 1"), std::string::npos);
    EXPECT_NE(mail.find("later 0"), std::string::npos);
    EXPECT_EQ(coordinator.smtp_state(), "sent");
}

TEST_F(CoordinatorTest, TheDailyReportGoesOnceAfterItsTimeToTheReportRecipients) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    const std::string id = add_client("Acme");
    save_general(server.port(), std::nullopt, "reports@example.com");
    // 24 hours before 2026-03-14 07:59 puts the upload on 2026-03-13, the day that the report is
    // about.
    DailyReports(get_server_data_dir(ClientId(id))).record({"/x/Scans/a.pdf"}, 0, wall.now() - 24h);
    MonitoringCoordinator coordinator(clocks());
    coordinator.run_cycle();
    EXPECT_TRUE(server.received().empty()) << "07:59 is before the report time";

    // This reaches 08:00 exactly. Three cycles at the same moment still end in one report per
    // client, with Acme's as the second mail after the legacy client's.
    advance(60s);
    coordinator.run_cycle();
    coordinator.run_cycle();
    coordinator.run_cycle();
    const auto mails = server.received();
    ASSERT_EQ(mails.size(), 2U) << "one report for each of the two clients";
    EXPECT_EQ(mails[1].rcpt_tos, std::vector<std::string>{"reports@example.com"});
    EXPECT_NE(mails[1].content.find("Daily report"), std::string::npos);
    EXPECT_NE(mails[1].content.find("Tarvel client: " + id), std::string::npos);
    EXPECT_NE(mails[1].content.find("2026-03-13"), std::string::npos);
    EXPECT_EQ(coordinator.state().reports_sent.at(id), "2026-03-13");

    // The new coordinator has nothing but the stored state to tell it that the reports for that
    // day have gone.
    MonitoringCoordinator restarted(clocks());
    restarted.run_cycle();
    EXPECT_EQ(server.received().size(), 2U);
}

TEST_F(CoordinatorTest, ANewerVersionIsAnnouncedOnceAcrossRestarts) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    write_file(manifest, installer_line("1.3.0"));
    write_file(registry.path(), R"({"version": 1, "accounts": []})");
    save_general(server.port());
    {
        MonitoringCoordinator coordinator(clocks());
        coordinator.run_cycle();
        // The check runs beside the cycle that starts it. Without the wait the second cycle could
        // come before the result, and the mail expected below would be missing.
        coordinator.wait_for_update_check();
        coordinator.run_cycle();
        ASSERT_EQ(server.received().size(), 1U);
        EXPECT_NE(server.received()[0].content.find(
                      "A newer Tarvel Server version is available: 1.3.0\r\n"
                      "https://127.0.0.1/software/Brovik-Tarvel-Server-Setup-v1.3.0.exe"),
                  std::string::npos);
        EXPECT_EQ(integer(coordinator.snapshot(), "update_available"), 1);
        const json status = machine_status();
        EXPECT_EQ(status["pending_update"], "1.3.0");
        EXPECT_TRUE(status["update_check_error"].is_null());
    }
    MonitoringCoordinator restarted(clocks());
    // Asked before a cycle has run, so the answer comes from the stored state and not from a new
    // check.
    EXPECT_EQ(restarted.known_update()->version, "1.3.0");
    restarted.run_cycle();
    restarted.wait_for_update_check();
    restarted.run_cycle();
    EXPECT_EQ(server.received().size(), 1U);
}

TEST_F(CoordinatorTest, AnInvalidGeneralSettingFailsEveryCycleAtItsFirstStep) {
    // Mail is switched on without the other settings it needs. run_cycle() does not throw for
    // this; the absence of status.json shows that the cycle did not get as far as writing it.
    write_file(application_settings::settings_path(), "[SMTP]\nenabled = true\n");
    MonitoringCoordinator coordinator(clocks());
    coordinator.run_cycle();
    EXPECT_FALSE(fs::exists(application_settings::directory() / "status.json"));
}

TEST_F(CoordinatorTest, ACorruptStateFailsTheCoordinatorAtCreation) {
    // Going on with an empty state would number the rows anew and forget which reports were sent,
    // so a file that does not parse has to stop the coordinator before its first cycle.
    write_file(application_settings::directory() / "coordinator-state.json", "{\"indexes\": [");
    EXPECT_THROW(MonitoringCoordinator{clocks()}, JSONDecodeError);
}

// Debian's snmpwalk with the command line of the documentation.
TEST_F(CoordinatorTest, SnmpwalkListsTheSummaryAndOneRowPerClient) {
    const std::uint16_t port = test::unused_udp_port();
    const std::string a = add_client("Alpha");
    const std::string b = add_client("Beta");
    write_status(a, fresh_status());
    // SMTP port 1 is a filler: this test runs no full cycle, and there are no errors to mail. The
    // agent comes up in reload(), the rows with refresh_clients().
    save_general(1, port);
    MonitoringCoordinator coordinator(clocks());
    coordinator.reload();
    coordinator.refresh_clients();
    ASSERT_EQ(coordinator.snmp_state(), "listening");
    // snmpwalk is pointed here for its configuration and its saved state, so that those of the
    // machine running the test have no influence on the walk.
    test::TempDir conf;
    const auto walk = [&] {
        return test::run_program(
            "/usr/bin/snmpwalk",
            {"-v3", "-l", "authPriv", "-u", "tarvel-monitor", "-a", "SHA-256", "-A", AUTH, "-x",
             "AES", "-X", PRIV, "-On", "127.0.0.1:" + std::to_string(port), "1.3.6.1.3.424242.122"},
            {"SNMPCONFPATH=" + conf.path().string(), "SNMP_PERSISTENT_DIR=" + conf.path().string(),
             "MIBS="});
    };
    const auto count_rows = [](const std::string& out, int row) {
        // The dot at the end keeps row 1 from matching row 10.
        const std::string prefix = ".1.3.6.1.3.424242.122.100." + std::to_string(row) + ".";
        int count = 0;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);) {
            // A walk can end in a line that bears an OID and the words "No more variables".
            // Counted as a figure, it would give the last row 32 instead of 31.
            count +=
                line.rfind(prefix, 0) == 0 && line.find("No more variables") == std::string::npos
                    ? 1
                    : 0;
        }
        return count;
    };
    test::ProcessResult first;
    // The agent may not answer at the first try, so the walk is repeated for up to five seconds.
    // Row 3 comes last in OID order: once it shows, the rows before it have been walked too.
    ASSERT_TRUE(test::wait_until(
        [&] {
            first = walk();
            return count_rows(first.out, 3) > 0;
        },
        5s))
        << first.out << first.err;
    EXPECT_NE(first.out.find(".1.3.6.1.3.424242.122.2.0 = STRING: \"monitoring\""),
              std::string::npos)
        << first.out;
    EXPECT_NE(first.out.find(".1.3.6.1.3.424242.122.25.0 = STRING: \"All clients\""),
              std::string::npos);
    // Row 1 is the legacy client without a status file, and it still has its 31 figures. Unknown
    // values are filled in, not left out, so a table read over SNMP has no holes.
    for (const int row : {1, 2, 3}) {
        EXPECT_EQ(count_rows(first.out, row), 31) << row;
    }
    EXPECT_NE(first.out.find(".1.3.6.1.3.424242.122.100.2.24.0 = STRING: \"" + a + "\""),
              std::string::npos);

    // A removed client leaves the walk before the next gather.
    remove_client(a);
    // refresh_clients() is not called in between, so the agent must notice the removal by itself.
    // Beta keeps row 3 with its full set of figures and does not move up into the gap.
    EXPECT_TRUE(test::wait_until([&] { return count_rows(walk().out, 2) == 0; }, 5s));
    EXPECT_EQ(count_rows(walk().out, 3), 31);
}

}  // namespace
}  // namespace tarvel::core
