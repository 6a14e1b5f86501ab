/*
 * Proves the secret and SNMPv3 path inside one process by playing both sides of it. Two random
 * secrets are protected and handed to an agent on loopback, while check_get gives the same secrets
 * in clear text to a manager that queries that agent. The agent serves fixed synthetic values, so
 * the answer can be compared exactly. The steps depend on their order: the agent must be listening
 * before its port is known, and the port must be known before the GET.
 */
#include "core/monitoring/monitoring_self_test.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <system_error>

#include "common/error.hpp"
#include "common/log.hpp"
#include "core/monitoring/monitoring_coordinator.hpp"
#include "core/monitoring/monitoring_settings.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/protected_secret.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/process.hpp"
#include "platforms/base/scratch_folder.hpp"
#include "snmp/ber.hpp"
#include "snmp/snmp_agent.hpp"
#include "snmp/snmp_manager.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Both the served row and the expected GET answer use this constant, so the comparison cannot
// drift.
constexpr std::string_view SYNTHETIC_CLIENT = "client-self-test";

// 32 lower-case hexadecimal digits.
std::string random_secret() {
    // A UUID's text is 36 characters, four of them hyphens; erasing those leaves 32.
    std::string secret = crypto::uuid4();
    std::erase(secret, '-');
    return secret;
}

void check_protection(const std::string& secret) {
    if (reveal(protect(secret)) != secret) {
        throw ValueError("The protected secret did not reveal to its clear text.");
    }
}

// A port that was free a moment ago; where loopback binding is refused the agent's own
// start fails and says why.
snmp::Oid oid(const std::string& root, std::string_view tail) {
    return snmp::parse_oid(root + "." + std::string(tail)).value();
}

// The only way out without an exception is the return in the middle. A wrong answer and a thrown
// error both end in the same message, and the error's kind goes to the debug log alone.
void check_get(const snmp::AgentSettings& agent, const std::string& auth, const std::string& priv) {
    try {
        snmp::SnmpManager manager({"127.0.0.1", agent.port, agent.username, auth, priv, 3s, 1});
        const snmp::Pdu answer =
            manager.get({oid(agent.oid_root, "1.0"), oid(agent.oid_root, "100.1.24.0")});
        // The values are matched by position: first the version scalar, then the client_id of the
        // synthetic row.
        if (answer.error_status == 0 && answer.varbinds.size() == 2 &&
            answer.varbinds[0].value == snmp::Value::octets("self-test") &&
            answer.varbinds[1].value == snmp::Value::octets(SYNTHETIC_CLIENT)) {
            return;
        }
    } catch (const std::exception& e) {
        log::debug("Self-test GET failed: {}", error_kind(e));
    }
    throw Error(std::string(SELF_TEST_GET_FAILED));
}

// Beside the program's share folder when it runs from an installed tree.
bool running_installed() {
    // For /opt/x/bin/program this looks for /opt/x/share/brovik-tarvel. The error_code overload
    // turns a failed lookup into false instead of an exception.
    std::error_code ec;
    return fs::is_directory(
        platform::executable_path().parent_path().parent_path() / "share" / "brovik-tarvel", ec);
}

}  // namespace

void run_monitoring_self_test(const fs::path& report) {
    const std::string auth = random_secret();
    const std::string priv = random_secret();
    check_protection(auth);

    // For the agent's boots file.
    const platform::ScratchFolder scratch("brovik-tarvel-self-test-");
    const auto defaults = monitoring_settings::defaults().at("SNMP");
    snmp::AgentSettings settings;
    settings.enabled = true;
    settings.host = "127.0.0.1";
    // Port 0 lets the system pick a free port, so the test does not collide with a running agent.
    settings.port = 0;
    settings.username = defaults.at("username");
    settings.auth_password = protect(auth);
    settings.priv_password = protect(priv);
    settings.reveal = [](const std::string& stored) { return reveal(stored); };
    settings.allowed_hosts = defaults.at("allowed_hosts");
    settings.oid_root = defaults.at("oid_root");
    settings.boots_file = scratch.path() / "snmp-engine-boots";

    // Declared after the scratch folder, so it is destroyed before the folder object that holds
    // its boots file.
    snmp::SnmpAgent agent(settings, {[] {
                                         return snmp::Metrics{{"version", std::string("self-test")},
                                                              {"state", std::string("idle")}};
                                     },
                                     [] {
                                         return snmp::MetricRows{
                                             {1,
                                              {{"client_id", std::string(SYNTHETIC_CLIENT)},
                                               {"client_name", std::string("Synthetic client")}}}};
                                     }});
    agent.start();
    if (const std::string state = agent.state(); state != "listening") {
        throw Error("Packaged SNMP listener did not start: " + state);
    }
    // check_get reads the port from the settings, so the 0 must be replaced by the bound port
    // first.
    settings.port = agent.port();
    check_get(settings, auth, priv);
    agent.close();

    // The "passed" texts are constants; they hold because a failing step above has already thrown.
    write_json(report, json{{"ok", true},
                            {"frozen", running_installed()},
                            {"snmp", SELF_TEST_SNMP_PASSED},
                            {"coordinator_imported", MonitoringCoordinator::NAME},
                            {"dpapi", "roundtrip passed"}});
}

}  // namespace tarvel::core
