/*
 * Tests the SNMP manager against the project's own agent running in the same process, against
 * Debian's snmpd, and against a port where nobody answers. The tests read values with get and
 * compare the varbinds in the order they were asked for. Wrong credentials and a silent port must
 * end in an SnmpError with the expected text. Both sides take the user name and passwords from the
 * same constants, so a refused case differs from a working session in one setting.
 */
#include "snmp/snmp_manager.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "snmp/snmp_agent.hpp"
#include "support/reserved_port.hpp"
#include "support/snmpd.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::snmp {
namespace {

using namespace std::chrono_literals;

constexpr const char* USER = "tarvel-monitor";
constexpr const char* AUTH = "manager-auth-1";
constexpr const char* PRIV = "manager-priv-1";

// The parse result is dereferenced without a check, so pass well-formed OID literals only.
Oid oid(const char* text) {
    return *parse_oid(text);
}

TEST(SnmpManager, ReadsAScalarAndAClientRowFromOurAgent) {
    test::TempDir dir;
    AgentSettings settings;
    settings.enabled = true;
    settings.port = test::unused_udp_port();
    settings.auth_password = AUTH;
    settings.priv_password = PRIV;
    settings.boots_file = dir / "snmp-engine-boots";
    SnmpAgent agent(settings,
                    {[] {
                         return Metrics{{"version", std::string("self-test")}};
                     },
                     [] {
                         return MetricRows{{1, {{"client_id", std::string("client-self-test")}}}};
                     }});
    agent.start();
    ASSERT_EQ(agent.state(), "listening");

    SnmpManager manager({"127.0.0.1", settings.port, USER, AUTH, PRIV, 3s, 1});
    const Pdu answer =
        manager.get({oid("1.3.6.1.3.424242.122.1.0"), oid("1.3.6.1.3.424242.122.100.1.24.0")});
    EXPECT_EQ(answer.error_status, 0);
    ASSERT_EQ(answer.varbinds.size(), 2u);
    EXPECT_EQ(answer.varbinds[0].value, Value::octets("self-test"));
    EXPECT_EQ(answer.varbinds[1].value, Value::octets("client-self-test"));
    // The session goes on without another discovery.
    EXPECT_EQ(manager.get({oid("1.3.6.1.3.424242.122.1.0")}).varbinds[0].value,
              Value::octets("self-test"));

    struct Case {
        const char* what;
        ManagerSettings settings;
        const char* message;
    };
    // A wrong user or auth key is answered with a report, so the error names a usmStats counter.
    // With a wrong priv key the digest still matches but the content cannot be decrypted, and the
    // manager just runs out of time, as it does when nobody listens. Those two cases wait for
    // their full timeout, hence the short 300ms.
    const Case refused[] = {
        {"wrong user",
         {"127.0.0.1", settings.port, "someone", AUTH, PRIV, 1s, 0},
         "usmStatsUnknownUserNames"},
        {"wrong auth key",
         {"127.0.0.1", settings.port, USER, "wrong-auth-1", PRIV, 1s, 0},
         "usmStatsWrongDigests"},
        {"wrong priv key",
         {"127.0.0.1", settings.port, USER, AUTH, "wrong-priv-1", 300ms, 0},
         "No answer from the SNMP agent"},
        {"nobody there",
         {"127.0.0.1", test::unused_udp_port(), USER, AUTH, PRIV, 300ms, 1},
         "No answer from the SNMP agent"},
    };
    for (const auto& c : refused) {
        SnmpManager other(c.settings);
        try {
            other.get({oid("1.3.6.1.3.424242.122.1.0")});
            ADD_FAILURE() << c.what << ": no error";
        } catch (const SnmpError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
                << c.what << ": " << e.what();
        }
    }
}

// Debian's snmpd as the agent: the manager speaks the protocols as net-snmp does.
TEST(SnmpManager, ReadsFromDebiansSnmpd) {
    test::TempDir dir;
    const test::Snmpd snmpd(dir / "snmpd", USER, AUTH, PRIV);
    SnmpManager manager({"127.0.0.1", snmpd.port(), USER, AUTH, PRIV, 1s, 0});
    // On a loaded machine an answer may come later than the timeout.
    for (int attempt = 0;; ++attempt) {
        try {
            const Pdu answer = manager.get({oid("1.3.6.1.2.1.1.1.0"), oid("1.3.6.1.2.1.2.1.0")});
            EXPECT_EQ(answer.error_status, 0);
            ASSERT_EQ(answer.varbinds.size(), 2u);
            EXPECT_EQ(answer.varbinds[0].value, Value::octets(test::Snmpd::SYS_DESCR));
            // Outside snmpd's view for this user.
            EXPECT_EQ(answer.varbinds[1].value.tag, tag::NO_SUCH_OBJECT);
            break;
        } catch (const SnmpError&) {
            // Attempts 0 to 50 make 51 tries with 50 pauses of 100ms between them, and the last
            // error is passed on to fail the test. Failed expectations are not exceptions, so they
            // are not retried.
            if (attempt == 50) {
                throw;
            }
            std::this_thread::sleep_for(100ms);
        }
    }
}

// Both settings are refused by the constructor itself, before any get, so nothing has to listen on
// port 1161.
TEST(SnmpManager, RefusesWhatCannotBeASession) {
    EXPECT_THROW(SnmpManager({"localhost", 1161, USER, AUTH, PRIV, 1s, 0}), ValueError);
    EXPECT_THROW(SnmpManager({"127.0.0.1", 1161, USER, "", PRIV, 1s, 0}), ValueError);
}

}  // namespace
}  // namespace tarvel::snmp
