/*
 * Drives a ServiceMonitoring object for client "acme" against live endpoints: an SMTP server,
 * snmpget over loopback UDP, and journal files in an isolated data folder. Settings travel through
 * user.ini, so a test saves sections first and then calls start() or reload() to have them
 * applied. Errors enter through the process-wide logger, while status records come from a callback
 * that reads what publish() stored. The monitor's clock is the steady clock plus an offset, which
 * lets a test cross a mail interval without waiting for it. Results are read back from status(),
 * snapshot(), the received mails and the journal records.
 */
#include "core/monitoring/service_monitoring.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "core/monitoring/error_journal.hpp"
#include "core/monitoring/monitoring_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/protected_secret.hpp"
#include "core/upload/file_processor.hpp"
#include "platforms/base/time_zone.hpp"
#include "snmp/udp_socket.hpp"
#include "support/child_process.hpp"
#include "support/net_snmp.hpp"
#include "support/own_monitoring.hpp"
#include "support/reserved_port.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using monitoring_settings::Sections;
using std::chrono::steady_clock;
using test::SmtpServer;

// Joined by a dot to a tail such as "2.0", which gives 1.3.6.1.3.424242.122.2.0 as the object to
// ask for.
constexpr const char* ROOT = "1.3.6.1.3.424242.122";
// own() writes AUTH and PRIV into the agent's settings and snmpget() presents the same pair, so a
// change here keeps both sides in step.
constexpr const char* AUTH = "client-auth-secret";
constexpr const char* PRIV = "client-priv-secret";
// SetUp stores this as the client's oauth_token before monitoring starts. Tests then log it on
// purpose and look for it in the journal and the mails, where it must not appear.
constexpr const char* TOKEN = "client-sign-in-token-0123456789";

// The update state that the manifest client keeps: which version was mailed.
class RecordingUpdateClient : public UpdateClient {
  public:
    // Finds nothing by itself, so the update notices in a test come from its own notify_update()
    // calls.
    std::optional<UpdateInfo> check_for_updates() override { return std::nullopt; }
    void record_update_check() override {}
    UpdateEvaluation evaluate_update(const UpdateInfo&) override { return {}; }
    bool is_server_manifest() const override { return true; }
    std::optional<std::string> email_notified_version() const override {
        std::lock_guard lock(mutex_);
        return notified_;
    }
    void record_email_notified_version(const std::string& version) override {
        std::lock_guard lock(mutex_);
        notified_ = version;
    }

  private:
    // Guards notified_ so that the test can read the version whichever thread records it; mutable
    // because the getter is const.
    mutable std::mutex mutex_;
    std::optional<std::string> notified_;
};

// Client "acme" on an isolated machine with its settings object; the companion's
// mailer and journal join the process's logger and leave it with the test.
class ServiceMonitoringTest : public testing::Test {
  protected:
    // Declaration order matters here. The later members need the isolated machine and the client
    // variable in place, and destruction runs in reverse, so the monitor goes before the offset,
    // mutex and status record that its callbacks read.
    test::IsolatedMachine machine;
    test::ScopedEnv client{"TARVEL_CLIENT_ID", "acme"};
    test::TempDir dir;
    fs::path data = machine.data_root() / "clients" / "acme";
    // A pointer, because ConfigFact must not be built until SetUp has written user.ini.
    std::unique_ptr<ConfigFact> settings;
    // Atomic because the clock callback may read it on another thread while the test moves it.
    std::atomic<steady_clock::duration> offset{steady_clock::duration::zero()};
    std::mutex status_mutex;
    json last_status = json::object();
    // Copied while the fixture is constructed, before a monitor exists, so TearDown can tell the
    // handlers that were added later from those that were there.
    std::vector<std::shared_ptr<log::Handler>> handlers_before = log::logger().handlers();
    std::unique_ptr<ServiceMonitoring> monitoring;

    void SetUp() override {
        // base_dir decides where the statistics are looked for: the snapshot test puts its
        // System/metrics.json below this same folder.
        test::write_file(data / "user.ini", "[DIRECTORIES]\nbase_dir = " +
                                                (machine.root() / "Brovik").string() + "\n");
        settings = std::make_unique<ConfigFact>();
        settings->set("AUTH", "oauth_token", TOKEN);
        settings->save_config();
    }

    void TearDown() override {
        // The monitor goes first, so that it no longer runs when its handlers are closed. TearDown
        // also runs after a failed ASSERT, which keeps a broken test from leaving handlers to the
        // next one.
        monitoring.reset();
        for (const auto& handler : log::logger().handlers()) {
            // Handlers are compared by pointer, so one that was there before the test stays
            // attached and open.
            if (std::find(handlers_before.begin(), handlers_before.end(), handler) ==
                handlers_before.end()) {
                log::logger().remove_handler(handler);
                handler->close();
            }
        }
    }

    // Applies the settings that are on disk at this moment. Assigning over a live monitor would
    // construct the new one before destroying the old, so a test that starts several resets
    // monitoring in between.
    void start(UpdateClient* updates = nullptr) {
        monitoring = std::make_unique<ServiceMonitoring>(
            ClientId("acme"), *settings, updates,
            [this] {
                // publish() replaces the record under the same mutex. The callback returns a copy,
                // so the lock need not outlast the call.
                std::lock_guard lock(status_mutex);
                return last_status;
            },
            [this] { return steady_clock::now() + offset.load(); });
    }
    // Moves the monitor's clock alone. Sleeps and wait_until() in the tests still take real time.
    void advance(std::chrono::seconds by) { offset = offset.load() + by; }
    void publish(json record) {
        std::lock_guard lock(status_mutex);
        last_status = std::move(record);
    }

    fs::path user_ini() const { return data / "user.ini"; }

    // Sections the client sets for itself: mail through a relay on the port, SNMP on its
    // own port.
    static Sections own(int smtp_port, std::uint16_t snmp_port) {
        return test::own_monitoring({.smtp_port = smtp_port,
                                     .snmp_port = snmp_port,
                                     .auth_password = AUTH,
                                     .priv_password = PRIV});
    }
    // Writes the file and nothing else; tests follow it with start() or reload().
    void save(const Sections& sections) { monitoring_settings::save(user_ini(), sections); }

    // value() throws when there is no status to return, which fails the test. start() must have
    // run before; after close() a status is still available.
    MonitoringStatus status() const { return monitoring->status().value(); }
    std::string smtp_state() const { return status().smtp; }
    // Waits for at least count mails, so it cannot notice one too many. Tests that care about
    // duplicates sleep afterwards and compare the exact number.
    static bool mails_reach(const SmtpServer& server, std::size_t count) {
        return test::wait_until([&] { return server.received().size() >= count; });
    }

    // Credentials come first, then the agent's address, then the objects, which is the order the
    // snmpget command line expects. Several tails go out in a single call.
    test::ProcessResult snmpget(std::uint16_t port, const std::vector<std::string>& tails) const {
        std::vector<std::string> args =
            test::snmp_credentials("authPriv", "tarvel-monitor", AUTH, PRIV);
        args.push_back("127.0.0.1:" + std::to_string(port));
        for (const std::string& tail : tails) {
            args.push_back(std::string(ROOT) + "." + tail);
        }
        return net_snmp_.run("snmpget", args);
    }

    std::vector<json> journal_records() const {
        std::vector<fs::path> files;
        // directory_iterator throws if the journal folder does not exist, and it promises no order
        // among the files.
        for (const auto& entry : fs::directory_iterator(data / JOURNAL_FOLDER)) {
            files.push_back(entry.path());
        }
        return read_batch(files, {}).records;
    }

  private:
    test::NetSnmp net_snmp_;
};

TEST_F(ServiceMonitoringTest, AnInheritingClientServesNothingButCountsAndJournalsErrors) {
    // Even an enabled, inherited SNMP section opens no listener in the client service.
    const std::uint16_t snmp_port = test::unused_udp_port();
    Sections sections = monitoring_settings::defaults();
    sections["SNMP"]["enabled"] = "true";
    sections["SNMP"]["port"] = std::to_string(snmp_port);
    save(sections);
    start();

    log::error("Upload failed with token={}", TOKEN);
    log::error("Second failure");

    const MonitoringStatus state = status();
    EXPECT_EQ(state.configuration, "ready");
    EXPECT_EQ(state.smtp, "general");
    EXPECT_EQ(state.snmp, "general");
    // Both errors count, while last_error keeps just the later one.
    EXPECT_EQ(state.error_count, 2);
    EXPECT_EQ(state.last_error, "Second failure");
    EXPECT_NE(state.last_error_at, 0);
    EXPECT_EQ(state.last_action, "service_start");
    EXPECT_EQ(state.update_mail, "idle");
    EXPECT_EQ(state.smtp_last_sent, std::nullopt);
    EXPECT_NO_THROW(snmp::UdpSocket(0x7F000001, snmp_port)) << "no listener on the port";

    // The journal of the client's data folder has both records, the token redacted.
    const std::vector<json> records = journal_records();
    // ASSERT, because the indexing below would run out of range on a shorter list.
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[0].at("source"), "acme");
    EXPECT_EQ(records[0].at("message"), "Upload failed with token=[redacted]");
}

TEST_F(ServiceMonitoringTest, AnErrorReachesTheMailboxOnceThroughTheClientsOwnMailer) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    save(own(server.port(), test::unused_udp_port()));
    start();
    // "ready" is the state before a first mail; it turns to "sent" once a delivery has succeeded.
    EXPECT_EQ(smtp_state(), "ready");

    log::error("Upload of invoice.pdf failed, Authorization: Bearer {}", TOKEN);
    ASSERT_TRUE(mails_reach(server, 1));
    // A separate wait, since the server can hold the mail a moment before the mailer has noted the
    // outcome.
    ASSERT_TRUE(test::wait_until([&] { return smtp_state() == "sent"; }));
    // Leaves time for a second mail to arrive. Without the pause the count of one could pass
    // merely because a duplicate was still on its way.
    std::this_thread::sleep_for(1200ms);
    const auto mails = server.received();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].mail_from, "tarvel@example.com");
    EXPECT_NE(mails[0].content.find("Subject: Tarvel Server | Error report | "), std::string::npos);
    EXPECT_NE(mails[0].content.find("Tarvel client: acme"), std::string::npos);
    EXPECT_NE(mails[0].content.find(" | Upload of invoice.pdf failed"), std::string::npos);
    EXPECT_EQ(mails[0].content.find(TOKEN), std::string::npos);
    EXPECT_TRUE(status().smtp_last_sent.has_value());
    EXPECT_EQ(journal_records().size(), 1U);
}

TEST_F(ServiceMonitoringTest, RefusedMailsReadFailedAndGoOneIntervalLaterWithEverythingGathered) {
    // kind is the text expected after "failed: ". The value "ConnectionError" also selects the
    // case in which no server runs until the retry.
    struct Case {
        const char* what;
        SmtpServer::Mode mode;
        std::string security;
        std::string password;
        bool trusted;
        std::string kind;
    };
    const Case cases[] = {
        {"wrong password", SmtpServer::Mode::StartTlsAuth, "starttls", "not-the-password", true,
         "SMTPAuthenticationError"},
        {"untrusted certificate", SmtpServer::Mode::StartTlsAuth, "starttls", SmtpServer::PASSWORD,
         false, "SSLError"},
        {"server down", SmtpServer::Mode::Relay, "relay", "", true, "ConnectionError"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = dir / c.what;
        // Holds the port number while no server is up, so that the settings can name it before the
        // server exists, and hands it over when the server starts.
        test::ReservedPort reserved;
        const int port = reserved.port();
        // The server comes up right for the retry: the right password, a trusted
        // certificate, listening.
        std::optional<SmtpServer> server;
        // The reservation is moved here or at the later start, never at both, because the later
        // one is taken only while server is still empty.
        if (c.kind != "ConnectionError") {
            server.emplace(folder / "smtp", c.mode, std::move(reserved));
        }
        test::write_file(folder / "empty.pem", "");
        std::optional<test::ScopedEnv> trust;
        // An empty PEM file trusts no certificate. The server that is down has no CA file yet, so
        // that case gets the empty file too, although trusted is true.
        trust.emplace("SSL_CERT_FILE", c.trusted && server ? server->ca_file().string()
                                                           : (folder / "empty.pem").string());
        Sections sections = own(port, test::unused_udp_port());
        sections["SMTP"]["security"] = c.security;
        // The relay case has no password and therefore logs in without a user name.
        if (!c.password.empty()) {
            sections["SMTP"]["username"] = SmtpServer::USER;
            sections["SMTP"]["password"] = protect(c.password);
        }
        save(sections);
        // The previous case moved the clock by 300 seconds; each one starts again from zero.
        offset = steady_clock::duration::zero();
        start();

        log::error("gathered before the refusal");
        // The refusal has to be seen before the next error is logged, otherwise that error could
        // still join the first attempt.
        ASSERT_TRUE(test::wait_until([&] { return smtp_state() == "failed: " + c.kind; }))
            << smtp_state();
        log::error("gathered after the refusal");

        // A reload in between keeps what was gathered and the interval.
        if (!c.password.empty()) {
            // Replaces the wrong password with the right one. In the certificate case the password
            // was right already, and what changes there is the trust file.
            sections["SMTP"]["password"] = protect(SmtpServer::PASSWORD);
        }
        save(sections);
        monitoring->reload();
        log::error("gathered after the reload");
        if (!server) {
            server.emplace(folder / "smtp", c.mode, std::move(reserved));
        }
        trust.reset();
        trust.emplace("SSL_CERT_FILE", server->ca_file().string());
        // By now the server would accept a mail, so an empty mailbox shows that the interval is
        // holding it back and that the reload did not start a fresh attempt.
        std::this_thread::sleep_for(1200ms);
        EXPECT_TRUE(server->received().empty()) << "within the interval";

        // Jumps past the interval at once. The mail that follows must carry the errors from before
        // the refusal, after it and after the reload.
        advance(300s);
        ASSERT_TRUE(mails_reach(*server, 1));
        const std::string content = server->received()[0].content;
        EXPECT_NE(content.find("gathered before the refusal"), std::string::npos);
        EXPECT_NE(content.find("gathered after the refusal"), std::string::npos);
        EXPECT_NE(content.find("gathered after the reload"), std::string::npos);
        EXPECT_TRUE(test::wait_until([&] { return smtp_state() == "sent"; }));
        EXPECT_EQ(status().error_count, 3) << "the count continues across the reload";
        // The monitor is a fixture member but the server and the trust variable belong to this
        // iteration, so it must stop before they go.
        monitoring.reset();
    }
}

TEST_F(ServiceMonitoringTest, TheClientsOwnAgentAnswersDebiansSnmpgetWithItsMetrics) {
    const std::uint16_t port = test::unused_udp_port();
    // The client's own mail settings need a port, but nothing serves this one, so no mail gets
    // through during the test.
    const test::ReservedPort smtp_port;
    save(own(smtp_port.port(), port));
    start();
    ASSERT_EQ(status().snmp, "listening");
    monitoring->action("upload_now");
    log::error("one failure");
    publish({{"state", "idle"}, {"failed_files", 3}, {"schedule_enabled", true}});

    // Polls until the published failed_files value 3 shows up as a gauge. After that the published
    // record is known to be visible, and one query can check the rest.
    ASSERT_TRUE(test::wait_until(
        [&] { return snmpget(port, {"7.0"}).out.find("Gauge32: 3") != std::string::npos; }));
    const auto got = snmpget(port, {"1.0", "2.0", "12.0", "15.0", "6.0", "24.0", "20.0"});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    // For example, 2.0 is the published state, 12.0 counts the single error logged above, and 15.0
    // names the action reported before it.
    for (const char* expected :
         {".2.0 = STRING: \"idle\"", ".12.0 = Counter64: 1", ".15.0 = STRING: \"upload_now\"",
          ".6.0 = INTEGER: 1", ".24.0 = \"\"", ".20.0 = INTEGER: 2", "1.0 = STRING: \""}) {
        EXPECT_NE(got.out.find(expected), std::string::npos) << expected << "\n" << got.out;
    }

    // Wrong keys get no metric.
    std::vector<std::string> wrong =
        test::snmp_credentials("authPriv", "tarvel-monitor", "wrong-auth-key", PRIV);
    wrong.insert(wrong.end(), {"127.0.0.1:" + std::to_string(port), std::string(ROOT) + ".2.0"});
    // Needs its own NetSnmp, because the fixture's one is private and a test body is a derived
    // class.
    const auto refused = test::NetSnmp().run("snmpget", wrong);
    // Looks for the value itself rather than an exit code: what matters is that "idle" does not
    // leak to a caller with the wrong key.
    EXPECT_EQ(refused.out.find("idle"), std::string::npos) << refused.out;

    monitoring->close();
    EXPECT_EQ(status().snmp, "stopped");
    EXPECT_NO_THROW(snmp::UdpSocket(0x7F000001, port)) << "the listener is gone";
    // The count was 1 before the close and has to stay 1, although the logger still accepts the
    // message.
    log::error("after the close");
    EXPECT_EQ(status().error_count, 1) << "a closed mailer counts nothing";
}

TEST_F(ServiceMonitoringTest, SettingsThatDoNotApplyLeaveBothClosedAndSayWhy) {
    const std::uint16_t port = test::unused_udp_port();
    const test::ReservedPort smtp_port;
    Sections sections = own(smtp_port.port(), port);
    save(sections);
    start();
    log::error("counted before");
    ASSERT_EQ(status().snmp, "listening");

    // A password stored in clear cannot be revealed.
    std::string text = test::read_file(user_ini());
    // Must match the saved line exactly. If the format of the file changed, find() would return
    // npos and replace() would throw instead of leaving the test to pass on an unchanged file.
    const std::string stored = "auth_password = " + sections["SNMP"]["auth_password"];
    text.replace(text.find(stored), stored.size(), "auth_password = in-clear-text");
    test::write_file(user_ini(), text);
    monitoring->reload();

    const MonitoringStatus state = status();
    EXPECT_EQ(state.configuration, "failed: ValueError");
    EXPECT_EQ(state.snmp, "stopped");
    // The failure notice reaches the journal as a second record but is not counted, so the count
    // stays at the one error logged before.
    EXPECT_EQ(state.error_count, 1);
    EXPECT_EQ(monitoring->snapshot().at("health"), snmp::MetricValue(std::int64_t{2}));
    const std::vector<json> records = journal_records();
    ASSERT_EQ(records.size(), 2U);
    EXPECT_EQ(records[1].at("message"),
              "Monitoring configuration could not be applied (ValueError). Save corrected "
              "SMTP/SNMP settings.");

    // sections still holds the protected passwords, so saving it again repairs the file. The count
    // then goes from 1 to 2, which shows that it outlived the failed configuration.
    save(sections);
    monitoring->reload();
    EXPECT_EQ(status().configuration, "ready");
    EXPECT_EQ(status().snmp, "listening");
    log::error("counted after");
    EXPECT_EQ(status().error_count, 2);
}

TEST_F(ServiceMonitoringTest, TheSnapshotReadsTheLastStatusAndTheStatistics) {
    save(monitoring_settings::defaults());
    start();
    {
        // Nothing has been published, so the record is an empty object. The state falls back to
        // "starting" and the missing heartbeat reads as the largest signed 32-bit number.
        const snmp::Metrics empty = monitoring->snapshot();
        EXPECT_EQ(empty.at("state"), snmp::MetricValue(std::string("starting")));
        EXPECT_EQ(empty.at("heartbeat_age"), snmp::MetricValue(std::int64_t{2147483647}));
        EXPECT_EQ(empty.at("health"), snmp::MetricValue(std::int64_t{2}));
        EXPECT_EQ(empty.at("smtp_state"), snmp::MetricValue(std::string("general")));
    }
    test::write_file(machine.root() / "Brovik" / "System" / "metrics.json",
                     R"({"total_uploaded": 42, "total_failed": 5, "timestamp": null})");
    const auto now = std::chrono::system_clock::now();
    // Position 10 is the space between date and time: "2024-05-01 10:00:00" becomes
    // "2024-05-01T10:00:00".
    const auto local = [](std::chrono::system_clock::time_point time) {
        std::string text = format_timestamp(platform::to_local(time));
        text[10] = 'T';
        return text;
    };
    const json healthy = {
        {"state", "idle"},
        {"heartbeat", local(now - 5s)},
        {"server_reachable", true},
        {"auth_valid", true},
        {"activation_required", false},
        {"reactivation", {{"state", "idle"}, {"last_attempt", 0}, {"next_attempt", 0}}},
        {"schedule_enabled", true},
        {"last_cycle", {{"finished_at", local(now - 120s)}, {"success", 7}, {"failed", 1}}},
        {"failed_files", 0},
        {"pending_update", nullptr},
        {"last_error", nullptr}};
    publish(healthy);
    const snmp::Metrics metrics = monitoring->snapshot();
    const auto number = [&](const char* name) { return std::get<std::int64_t>(metrics.at(name)); };
    EXPECT_EQ(number("health"), 1);
    // The tolerance covers the fraction of a second that the text form drops and the time the test
    // itself takes.
    EXPECT_NEAR(static_cast<double>(number("heartbeat_age")), 5, 2);
    EXPECT_EQ(number("total_uploaded"), 42);
    EXPECT_EQ(number("total_failed"), 5);
    EXPECT_EQ(number("statistics_valid"), 1);
    EXPECT_EQ(number("last_cycle_success"), 7);
    EXPECT_EQ(number("last_cycle_failed"), 1);
    const std::int64_t cycle_at = number("last_cycle_at");
    const std::int64_t expected_at =
        std::chrono::duration_cast<std::chrono::seconds>((now - 120s).time_since_epoch()).count();
    EXPECT_NEAR(static_cast<double>(cycle_at), static_cast<double>(expected_at), 1);
    EXPECT_EQ(metrics.at("reactivation_state"), snmp::MetricValue(std::string("idle")));
    EXPECT_EQ(metrics.at("version"), snmp::MetricValue(std::string(VERSION)));

    // Each of these alone needs attention.
    const std::vector<std::pair<const char*, json>> unhealthy = {
        {"heartbeat", local(now - 61s)}, {"state", "stopped"}, {"server_reachable", false},
        {"auth_valid", false},           {"failed_files", 2},  {"last_error", "broken"},
        {"heartbeat", nullptr},
    };
    for (const auto& [key, value] : unhealthy) {
        // Starts from a fresh copy of the healthy record, so that exactly one key differs and the
        // result can be put down to it.
        json record = healthy;
        record[key] = value;
        publish(record);
        EXPECT_EQ(monitoring->snapshot().at("health"), snmp::MetricValue(std::int64_t{2}))
            << key << " = " << value.dump();
    }
    // The loop left its last unhealthy record in place. Without this line the health value of 2
    // below would prove nothing about the damaged statistics.
    publish(healthy);
    test::write_file(machine.root() / "Brovik" / "System" / "metrics.json", "{broken");
    const snmp::Metrics damaged = monitoring->snapshot();
    EXPECT_EQ(damaged.at("statistics_valid"), snmp::MetricValue(std::int64_t{0}));
    EXPECT_EQ(damaged.at("total_uploaded"), snmp::MetricValue(std::int64_t{0}));
    EXPECT_EQ(damaged.at("health"), snmp::MetricValue(std::int64_t{2}));
}

TEST_F(ServiceMonitoringTest, AnUpdateNoticeIsMailedOncePerVersion) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    save(own(server.port(), test::unused_udp_port()));
    RecordingUpdateClient updates;
    start(&updates);
    const UpdateInfo update{"9.9.9",
                            "https://downloads.example/Brovik-Tarvel-Server-Setup-v9.9.9.exe"};

    // No update at hand must send nothing and must not get in the way of the real notice that
    // follows.
    monitoring->notify_update(std::nullopt);
    monitoring->notify_update(update);
    ASSERT_TRUE(mails_reach(server, 1));
    ASSERT_TRUE(test::wait_until([&] { return status().update_mail == "sent"; }));
    EXPECT_EQ(updates.email_notified_version(), "9.9.9");
    // Neither the repeated call nor the one after a reload may mail again, since version 9.9.9 is
    // already recorded as notified.
    monitoring->notify_update(update);
    monitoring->reload();
    monitoring->notify_update(update);
    std::this_thread::sleep_for(1200ms);

    const auto mails = server.received();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_NE(mails[0].content.find("Subject: Tarvel Server | Update available | "),
              std::string::npos);
    EXPECT_NE(mails[0].content.find(
                  "A newer Tarvel Server version is available: 9.9.9\r\n\r\n"
                  "https://downloads.example/Brovik-Tarvel-Server-Setup-v9.9.9.exe\r\n\r\n" +
                  std::string(UPDATE_MAIL_TEXT)),
              std::string::npos);

    // Without notify_updates, or where the monitor service mails, nothing goes.
    Sections quiet = own(server.port(), test::unused_udp_port());
    quiet["SMTP"]["notify_updates"] = "false";
    save(quiet);
    monitoring->reload();
    // Uses a version that has not been mailed yet, as does the call below. Otherwise the rule of
    // one mail per version would already explain the silence.
    monitoring->notify_update(UpdateInfo{"9.9.10", "https://downloads.example/x.exe"});
    save(monitoring_settings::defaults());
    monitoring->reload();
    monitoring->notify_update(UpdateInfo{"9.9.11", "https://downloads.example/y.exe"});
    std::this_thread::sleep_for(1200ms);
    EXPECT_EQ(server.received().size(), 1U);
}

}  // namespace
}  // namespace tarvel::core
