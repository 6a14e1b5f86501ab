// Monitoring end to end: the real executable's client services and monitor service
// under the service manager of an isolated machine, with mail to Debian's aiosmtpd, SNMP
// answered to Debian's snmpwalk as the documentation prints it, and the reference
// backend as archive and download host.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/monitoring/error_journal.hpp"
#include "core/monitoring/monitoring_settings.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/protected_secret.hpp"
#include "e2e/e2e_support.hpp"
#include "platforms/base/file_lock.hpp"
#include "support/child_process.hpp"
#include "support/http_get.hpp"
#include "support/net_snmp.hpp"
#include "support/own_monitoring.hpp"
#include "support/prometheus.hpp"
#include "support/reserved_port.hpp"
#include "support/smtp_server.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using core::monitoring_settings::Sections;

constexpr const char* ROOT = "1.3.6.1.3.424242.122";
constexpr const char* AUTH = "e2e-client-auth-secret";
constexpr const char* PRIV = "e2e-client-priv-secret";
constexpr const char* SIGN_IN_REQUIRED =
    "Brovik sign-in is required; uploads are paused until authentication succeeds.";

// snmpwalk with the command line of the documentation, its own files in a folder of its
// own.
ProcessResult documented_walk(std::uint16_t port, const std::string& auth,
                              const std::string& priv) {
    const TempDir conf;
    return run_program(
        "/usr/bin/snmpwalk",
        {"-v3", "-l", "authPriv", "-u", "tarvel-monitor", "-a", "SHA-256", "-A", auth, "-x", "AES",
         "-X", priv, "127.0.0.1:" + std::to_string(port), ROOT},
        {"SNMPCONFPATH=" + conf.path().string(), "SNMP_PERSISTENT_DIR=" + conf.path().string()});
}

// Client "acme", not signed in, with mail and SNMP of its own.
class MonitoringE2ETest : public testing::Test {
  protected:
    IsolatedMachine machine;
    ScopedEnv client{"TARVEL_CLIENT_ID", "acme"};
    TempDir dir;
    Standin standin;
    ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
    SmtpServer mail{dir / "smtp", SmtpServer::Mode::Relay};
    fs::path data = machine.data_root() / "clients" / "acme";
    core::ServiceControl control{TARVEL_SERVER_EXE};
    NetSnmp net_snmp;

    void TearDown() override {
        try {
            control.remove(core::ClientId("acme"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "The service could not be removed: " << e.what();
        }
    }

    void configure(std::uint16_t snmp_port) {
        write_file(data / "user.ini",
                   "[DIRECTORIES]\nbase_dir = " + (machine.root() / "Brovik").string() +
                       "\n\n[SETTINGS]\nupload_url = " + standin.base_url() +
                       "\ndownload_url = " + standin.origin() + "\n");
        core::ConfigFact settings;
        settings.save_config();
        save_monitoring(snmp_port);
    }

    void save_monitoring(std::uint16_t snmp_port) const {
        core::monitoring_settings::save(data / "user.ini", own_monitoring({.smtp_port = mail.port(),
                                                                           .snmp_port = snmp_port,
                                                                           .auth_password = AUTH,
                                                                           .priv_password = PRIV}));
    }

    json monitoring() const {
        std::ifstream in(data / "status.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const json record = json::parse(text.str(), nullptr, false);
        return record.is_object() && record.contains("monitoring") ? record["monitoring"]
                                                                   : json::object();
    }

    ProcessResult snmp(const std::string& tool, std::uint16_t port,
                       const std::vector<std::string>& oids) const {
        std::vector<std::string> args = snmp_credentials("authPriv", "tarvel-monitor", AUTH, PRIV);
        args.push_back("127.0.0.1:" + std::to_string(port));
        args.insert(args.end(), oids.begin(), oids.end());
        return net_snmp.run(tool, args);
    }
};

// The journal is attached before the engine is made, so that an engine that cannot be
// built still reaches the administrators.
TEST_F(MonitoringE2ETest, AnEngineThatCannotBeBuiltIsInTheClientsJournal) {
    configure(test::unused_udp_port());
    // Another engine of the client holds its lock.
    const auto held = platform::FileLock::try_acquire(data / "engine.lock");
    ASSERT_TRUE(held.has_value());
    control.install(core::ClientId("acme"));

    const auto journal = [&] {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(data / core::JOURNAL_FOLDER, ec)) {
            files.push_back(entry.path());
        }
        return core::read_batch(files, {}).records;
    };
    ASSERT_TRUE(wait_until([&] { return !journal().empty(); }, 60s));
    const auto records = journal();
    EXPECT_EQ(records[0]["source"], "acme");
    EXPECT_TRUE(records[0]["message"].get<std::string>().starts_with("Service engine failed: "))
        << records[0].dump();
    ASSERT_TRUE(control.stop_service(core::ClientId("acme"), core::STOP_TIMEOUT));
}

// The agents take up what their owner gathered twice a second, so a walk just after a
// start may not show it yet.
ProcessResult documented_walk_until(std::uint16_t port, const std::string& auth,
                                    const std::string& priv, const std::string& text) {
    ProcessResult walked;
    wait_until(
        [&] {
            walked = documented_walk(port, auth, priv);
            return walked.out.find(text) != std::string::npos;
        },
        60s);
    return walked;
}

constexpr const char* TOKEN = "e2e-monitoring-token-0123456789";
constexpr const char* GENERAL_AUTH = "e2e-monitor-auth";
constexpr const char* GENERAL_PRIV = "e2e-monitor-priv";
constexpr const char* NEWER_VERSION = "A newer Tarvel Server version is available: 1.3.0";

// The monitor service beside client services of the registry, with the general mail and
// SNMP settings on; the reference backend publishes the version manifest.
class MonitorServiceE2ETest : public testing::Test {
  protected:
    IsolatedMachine machine;
    TempDir published;
    fs::path manifest = published / "versions.txt";
    Standin standin{{"--token", TOKEN, "--versions-file", manifest.string()}};
    ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
    TempDir mail_dir;
    SmtpServer mail{mail_dir.path(), SmtpServer::Mode::Relay};
    core::ServiceControl control{TARVEL_SERVER_EXE};
    std::uint16_t snmp_port = unused_udp_port();
    const std::string monitor{core::MONITOR_CLIENT};

    void SetUp() override {
        publish("1.3.0");
        write_file(core::application_settings::settings_path(),
                   "[SETTINGS]\ndownload_url = " + standin.origin() + "\n");
        Sections sections = core::monitoring_settings::defaults();
        auto& smtp = sections["SMTP"];
        smtp["enabled"] = "true";
        smtp["host"] = "127.0.0.1";
        smtp["port"] = std::to_string(mail.port());
        smtp["security"] = "relay";
        smtp["sender"] = "tarvel@example.com";
        smtp["recipients"] = "ops@example.com";
        sections["SNMP"]["enabled"] = "true";
        sections["SNMP"]["port"] = std::to_string(snmp_port);
        sections["SNMP"]["auth_password"] = core::protect(GENERAL_AUTH);
        sections["SNMP"]["priv_password"] = core::protect(GENERAL_PRIV);
        core::monitoring_settings::save(core::application_settings::settings_path(), sections);
    }

    void TearDown() override { remove_every_service(); }

    void publish(const std::string& version) const {
        write_file(manifest,
                   "Tarvel_Server: https://127.0.0.1/software/Brovik-Tarvel-Server-Setup-v" +
                       version + ".exe\n");
    }

    // A registered client that uploads to the reference backend, signed in or not. The
    // backend's addresses are written as an administrator writes them: the settings
    // object keeps what the file has but never stores a default address itself.
    std::string add_client(const std::string& name, bool signed_in) const {
        const fs::path root = machine.root() / ("root-" + id_safe(name));
        const std::string id =
            core::AccountRegistry().add(name, root, machine.root() / "legacy").id;
        const fs::path folder = core::get_server_data_dir(core::ClientId(id));
        write_file(folder / "user.ini", "[DIRECTORIES]\nbase_dir = " + root.string() +
                                            "\n\n[SETTINGS]\nupload_url = " + standin.base_url() +
                                            "\ndownload_url = " + standin.origin() + "\n");
        if (signed_in) {
            core::ConfigFact settings({}, nullptr, folder);
            settings.set("AUTH", "oauth_token", TOKEN);
            settings.save_config();
        }
        return id;
    }

    static std::string id_safe(std::string name) {
        std::replace(name.begin(), name.end(), ' ', '-');
        return name;
    }

    static json read_json(const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const json record = json::parse(text.str(), nullptr, false);
        return record.is_object() ? record : json::object();
    }

    json machine_status() const {
        return read_json(core::application_settings::directory() / "status.json");
    }

    static json client_status(const std::string& id) {
        return read_json(core::get_server_data_dir(core::ClientId(id)) / "status.json");
    }

    int mails_with(const std::string& text) const {
        int count = 0;
        for (const auto& received : mail.received()) {
            count += received.content.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }

    // Until the monitor service has written its status `cycles` more times.
    void wait_for_cycles(int cycles) const {
        for (int cycle = 0; cycle < cycles; ++cycle) {
            const std::string seen = machine_status().value("heartbeat", "");
            ASSERT_TRUE(
                wait_until([&] { return machine_status().value("heartbeat", "") != seen; }, 60s));
        }
    }

    void restart_monitor() const {
        ASSERT_TRUE(control.stop_service(core::ClientId(monitor), core::STOP_TIMEOUT));
        const std::string before = machine_status().value("heartbeat", "");
        ASSERT_TRUE(control.start_service(core::ClientId(monitor), core::START_TIMEOUT));
        ASSERT_TRUE(
            wait_until([&] { return machine_status().value("heartbeat", "") != before; }, 60s));
    }
};

TEST_F(MonitorServiceE2ETest, TheMonitorServiceServesMailsAndAnnouncesOnceAcrossARestart) {
    const std::string client = add_client("Acme Logistics", true);
    // A client's error, as its service journals it.
    {
        core::ErrorJournal journal(core::get_server_data_dir(core::ClientId(client)), client);
        journal.emit(
            {log::Level::Error, std::chrono::system_clock::now(), "The archive refused the batch"});
    }
    control.install(core::ClientId(client));
    control.install(core::ClientId(monitor));

    const std::string row = "2";  // the legacy default client is row 1
    ASSERT_TRUE(wait_until(
        [&] {
            json status = machine_status();
            return status.value("pending_update", json()) == "1.3.0" &&
                   status["clients"][row].value("state", "") == "idle";
        },
        60s))
        << machine_status().dump(2);
    const json status = machine_status();
    EXPECT_EQ(status["snmp"], "listening");
    EXPECT_EQ(status["clients"][row]["client_id"], client);
    EXPECT_EQ(status["clients"][row]["client_name"], "Acme Logistics");
    EXPECT_EQ(status["clients"][row]["authenticated"], 1);
    EXPECT_EQ(status["update_url"],
              "https://127.0.0.1/software/Brovik-Tarvel-Server-Setup-v1.3.0.exe");

    // The client service checked the manifest at its start as well.
    ASSERT_TRUE(wait_until(
        [&] { return client_status(client).value("pending_update", json()) == "1.3.0"; }, 60s))
        << client_status(client).dump(2);
    const json record = client_status(client);
    EXPECT_TRUE(record["update_last_checked"].is_string()) << record.dump(2);
    EXPECT_TRUE(record["update_check_error"].is_null());
    EXPECT_EQ(record["monitoring"]["smtp"], "general");
    EXPECT_EQ(status["clients"][row]["update_available"], 1);

    ASSERT_TRUE(wait_until(
        [&] {
            return mails_with("| Acme Logistics | The archive refused the batch") == 1 &&
                   mails_with(NEWER_VERSION) == 1;
        },
        60s))
        << mail.received().size();
    EXPECT_EQ(machine_status()["smtp_state"], "sent");

    const ProcessResult walked =
        documented_walk_until(snmp_port, GENERAL_AUTH, GENERAL_PRIV, "STRING: \"" + client + "\"");
    EXPECT_EQ(walked.exit_code, 0) << walked.err;
    EXPECT_NE(walked.out.find("STRING: \"All clients\""), std::string::npos) << walked.out;
    EXPECT_NE(walked.out.find("STRING: \"" + client + "\""), std::string::npos);
    EXPECT_NE(walked.out.find("STRING: \"Existing account\""), std::string::npos);

    // A restart reads the stored positions and the announced version: nothing twice.
    restart_monitor();
    ASSERT_TRUE(wait_until(
        [&] { return machine_status().value("pending_update", json()) == "1.3.0"; }, 60s));
    // The update check of the new start and the notice step of the cycle after it.
    wait_for_cycles(2);
    EXPECT_EQ(mails_with("| Acme Logistics | The archive refused the batch"), 1);
    EXPECT_EQ(mails_with(NEWER_VERSION), 1);
}

// Two clients that are not signed in log the sign-in error: the one with mail settings of
// its own mails it through its own mailer and answers snmpwalk with its own agent, the
// one that inherits reaches the administrators through the monitor service, each once,
// also after the monitor service restarts.
TEST_F(MonitorServiceE2ETest, AClientsErrorIsMailedOnceByTheMailerItsSettingsChoose) {
    publish("1.2.2");
    const std::string own = add_client("Own Office", false);
    const std::string shared = add_client("Shared Office", false);
    const std::uint16_t own_port = unused_udp_port();
    core::monitoring_settings::save(core::get_server_data_dir(core::ClientId(own)) / "user.ini",
                                    own_monitoring({.smtp_port = mail.port(),
                                                    .snmp_port = own_port,
                                                    .auth_password = AUTH,
                                                    .priv_password = PRIV,
                                                    .sender = "own-office@example.com",
                                                    .recipients = "own-ops@example.com"}));

    const auto own_mails = [&] {
        int count = 0;
        for (const auto& received : mail.received()) {
            count += received.mail_from == "own-office@example.com" &&
                             received.content.find(SIGN_IN_REQUIRED) != std::string::npos
                         ? 1
                         : 0;
        }
        return count;
    };
    const std::string shared_line = std::string("| Shared Office | ") + SIGN_IN_REQUIRED;
    // Both errors are in the journals before the monitor service reads them.
    control.install(core::ClientId(own));
    control.install(core::ClientId(shared));
    ASSERT_TRUE(wait_until([&] { return own_mails() == 1; }, 60s)) << mail.received().size();
    ASSERT_TRUE(wait_until(
        [&] {
            return client_status(shared).value("state", "") == "idle" &&
                   client_status(own).value("monitoring", json::object()).value("smtp", "") ==
                       "sent";
        },
        60s))
        << client_status(own).dump(2);
    EXPECT_EQ(client_status(shared)["monitoring"]["smtp"], "general");
    EXPECT_EQ(client_status(own)["monitoring"]["snmp"], "listening");

    control.install(core::ClientId(monitor));
    ASSERT_TRUE(wait_until([&] { return mails_with(shared_line) == 1; }, 60s))
        << mail.received().size();
    restart_monitor();
    wait_for_cycles(2);
    EXPECT_EQ(own_mails(), 1);
    EXPECT_EQ(mails_with(shared_line), 1);
    EXPECT_EQ(mails_with("| Own Office | "), 0) << "the own mailer mailed it already";
    EXPECT_EQ(mails_with(SIGN_IN_REQUIRED), 2);

    // The client's own agent serves the client's metrics, its last error among them.
    const ProcessResult walked =
        documented_walk_until(own_port, AUTH, PRIV, std::string("STRING: \"") + SIGN_IN_REQUIRED);
    EXPECT_EQ(walked.exit_code, 0) << walked.err;
    EXPECT_NE(walked.out.find(std::string("STRING: \"") + SIGN_IN_REQUIRED + "\""),
              std::string::npos)
        << walked.out;
    EXPECT_EQ(walked.out.find("STRING: \"All clients\""), std::string::npos);
    // The monitor service's agent lists both clients in its rows.
    const ProcessResult rows =
        documented_walk_until(snmp_port, GENERAL_AUTH, GENERAL_PRIV, "STRING: \"" + own + "\"");
    EXPECT_EQ(rows.exit_code, 0) << rows.err;
    EXPECT_NE(rows.out.find("STRING: \"" + own + "\""), std::string::npos) << rows.out;
    EXPECT_NE(rows.out.find("STRING: \"Shared Office\""), std::string::npos);
}

// Prometheus scrapes the monitor service with the documented job and alert rules and
// reads a client's series back through its query API; promtool accepts what the
// endpoint serves to a plain client; a peer outside the allow-list gets 403.
TEST_F(MonitorServiceE2ETest, PrometheusScrapesTheMonitorServiceWithTheDocumentedJob) {
    const std::string client = add_client("Acme Logistics", true);
    const std::uint16_t port = unused_tcp_port();
    Sections sections =
        core::monitoring_settings::load(core::application_settings::settings_path());
    sections["METRICS"] = {{"enabled", "true"},
                           {"host", "127.0.0.1"},
                           {"port", std::to_string(port)},
                           {"allowed_hosts", "127.0.0.1/32"}};
    core::monitoring_settings::save(core::application_settings::settings_path(), sections);
    control.install(core::ClientId(client));
    control.install(core::ClientId(monitor));
    ASSERT_TRUE(
        wait_until([&] { return machine_status().value("metrics", "") == "listening"; }, 60s))
        << machine_status().dump(2);

    const std::string target = "127.0.0.1:" + std::to_string(port);
    std::string configuration = documented_block("prometheus.yml");
    for (const auto& [documented, here] :
         {std::pair<std::string, std::string>{"192.0.2.10:9742", target},
          {"scrape_interval: 30s", "scrape_interval: 1s"}}) {
        const std::size_t at = configuration.find(documented);
        ASSERT_NE(at, std::string::npos) << documented;
        configuration.replace(at, documented.size(), here);
    }
    // Rules evaluated every second, so that their health shows within the test.
    configuration += "global:\n  evaluation_interval: 1s\n";
    const TempDir folder;
    write_file(folder / "tarvel-alerts.yml", documented_block("tarvel-alerts.yml"));
    const PrometheusServer prometheus(folder.path(), configuration);

    const std::string series = "tarvel_state{client_id=\"" + client + "\",state=\"idle\"}";
    ASSERT_TRUE(wait_until([&] { return !prometheus.query(series).empty(); }, 90s))
        << prometheus.targets().dump(2) << read_file(folder / "prometheus.log");
    const json found = prometheus.query(series)[0];
    EXPECT_EQ(found["metric"]["client_name"], "Acme Logistics");
    EXPECT_EQ(found["metric"]["job"], "brovik_tarvel");
    EXPECT_EQ(found["value"][1], "1");
    const json uploaded =
        prometheus.query("tarvel_uploaded_documents_total{client_id=\"" + client + "\"}");
    ASSERT_EQ(uploaded.size(), 1U) << uploaded.dump(2);
    const json machine = prometheus.query("tarvel_health{client_id=\"application\"}");
    ASSERT_EQ(machine.size(), 1U);
    EXPECT_EQ(machine[0]["metric"]["client_name"], "All clients");
    const json targets = prometheus.targets();
    ASSERT_EQ(targets.size(), 1U);
    EXPECT_EQ(targets[0]["health"], "up");
    EXPECT_EQ(targets[0]["lastError"], "");
    const auto rules = [&] {
        const json data = prometheus.api("/api/v1/rules");
        return data.is_object() && data["groups"].size() == 1 ? data["groups"][0]["rules"]
                                                              : json::array();
    };
    ASSERT_TRUE(wait_until(
        [&] {
            const json evaluated = rules();
            return evaluated.size() == 3 &&
                   std::all_of(evaluated.begin(), evaluated.end(),
                               [](const json& rule) { return rule["health"] != "unknown"; });
        },
        60s))
        << rules().dump(2);
    for (const json& rule : rules()) {
        EXPECT_EQ(rule["health"], "ok") << rule.dump(2);
        // The legacy client without a service is not a service that is down.
        if (rule["name"] != "TarvelNoSuccessfulCycle") {
            EXPECT_EQ(rule["state"], "inactive") << rule.dump(2);
        }
    }

    const HttpAnswer plain = http_get("http://" + target + "/metrics");
    ASSERT_EQ(plain.status, 200);
    const ProcessResult checked = promtool({"check", "metrics"}, plain.body);
    EXPECT_EQ(checked.exit_code, 0) << checked.out;
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(http_get("http://" + target + "/metrics", {"GET", "", "127.0.0.2"}).status, 403);
}

}  // namespace
}  // namespace tarvel::test
