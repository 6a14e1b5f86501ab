// A client service's own monitoring end to end: the real executable under the service
// manager of an isolated machine, with mail to Debian's aiosmtpd and SNMP answered to
// Debian's snmpget and snmpwalk, the engine talking to the reference backend.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clients/service_control.hpp"
#include "core/monitoring/error_journal.hpp"
#include "core/monitoring/monitoring_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/protected_secret.hpp"
#include "platforms/base/file_lock.hpp"
#include "support/child_process.hpp"
#include "support/net_snmp.hpp"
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
            control.remove("acme");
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
        Sections sections = core::monitoring_settings::defaults();
        auto& smtp = sections["SMTP"];
        smtp["inherit"] = "false";
        smtp["enabled"] = "true";
        smtp["host"] = "127.0.0.1";
        smtp["port"] = std::to_string(mail.port());
        smtp["security"] = "relay";
        smtp["sender"] = "tarvel@example.com";
        smtp["recipients"] = "ops@example.com";
        auto& snmp = sections["SNMP"];
        snmp["inherit"] = "false";
        snmp["enabled"] = "true";
        snmp["port"] = std::to_string(snmp_port);
        snmp["auth_password"] = core::protect(AUTH);
        snmp["priv_password"] = core::protect(PRIV);
        core::monitoring_settings::save(data / "user.ini", sections);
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
    control.install(true, "acme");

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
    ASSERT_TRUE(control.stop_service(core::STOP_TIMEOUT, "acme"));
}

}  // namespace
}  // namespace tarvel::test
