/*
 * Runs a real agent on the loopback address and questions it with the net-snmp command line tools.
 * The fixture supplies settings, a metric source and a UDP port; a test builds an SnmpAgent from
 * them, calls start, checks state and compares what the tools print. A listener that cannot start
 * shows in state and in the log, not as an exception. The agent reads the source while the test
 * runs, so metrics shared with it are changed under the fixture's mutex.
 */
#include "snmp/snmp_agent.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/error.hpp"
#include "snmp/udp_socket.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/net_snmp.hpp"
#include "support/reserved_port.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::snmp {
namespace {

using namespace std::chrono_literals;

// settings() leaves oid_root at its default, so this text has to agree with that default.
constexpr const char* ROOT = "1.3.6.1.3.424242.122";
constexpr const char* AUTH = "auth-secret-1";
constexpr const char* PRIV = "priv-secret-1";

// The tail has no leading dot: "1.0" gives "1.3.6.1.3.424242.122.1.0". The tools print a dot in
// front of the name, which the expected texts add themselves.
std::string oid(const std::string& tail) {
    return std::string(ROOT) + "." + tail;
}

// The lines of a walk that carry a value under the root.
int count_values(const std::string& out) {
    std::istringstream lines(out);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // The dot after the root keeps out names that merely begin with the same digits. The
        // closing line of a walk can carry a name as well, so it is excluded by its text.
        if (line.rfind("." + std::string(ROOT) + ".", 0) == 0 &&
            line.find("No more variables") == std::string::npos) {
            ++count;
        }
    }
    return count;
}

// The defaults are the credentials the agent accepts; a test replaces one of them to see that
// single mismatch.
std::vector<std::string> credentials(const std::string& level = "authPriv",
                                     const std::string& user = "tarvel-monitor",
                                     const std::string& auth = AUTH,
                                     const std::string& priv = PRIV) {
    return test::snmp_credentials(level, user, auth, priv);
}

// GoogleTest builds a new fixture for each test, so the port, the folder with the boots file and
// the metrics are not carried over. The agent is a local of the test body and is gone before the
// members its source refers to.
class AgentTest : public testing::Test {
  protected:
    AgentSettings settings(const std::string& allowed = "127.0.0.1/32") {
        AgentSettings s;
        s.enabled = true;
        // Taken at the time of the call: a test that changes port_ must do so before it asks for
        // the settings.
        s.port = port_;
        s.auth_password = AUTH;
        s.priv_password = PRIV;
        s.allowed_hosts = allowed;
        s.boots_file = dir_ / "snmp-engine-boots";
        return s;
    }

    MetricSource source() {
        // Both functions lock and return a copy, so the agent works on its own data while a test
        // edits the members. They hold a pointer to the fixture, which must outlive their use.
        return {[this] {
                    std::lock_guard lock(mutex_);
                    return snapshot_;
                },
                [this] {
                    std::lock_guard lock(mutex_);
                    return rows_;
                }};
    }

    std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

    test::ProcessResult tool(const std::string& name, std::vector<std::string> args,
                             const std::vector<std::string>& oids) const {
        // The tools expect options first, then the target, then the object names, so args may hold
        // options only.
        args.push_back(target());
        args.insert(args.end(), oids.begin(), oids.end());
        return net_snmp_.run(name, args);
    }

    test::TempDir dir_;
    std::uint16_t port_ = test::unused_udp_port();
    test::NetSnmp net_snmp_;
    std::mutex mutex_;
    // The negative count is there to be read back as 0, since a Gauge32 has no sign.
    Metrics snapshot_{{"version", std::string("1.2.2")}, {"failed_files", std::int64_t{-4}}};
    MetricRows rows_{{1, {{"client_id", std::string("client-one")}}},
                     {2, {{"client_id", std::string("client-two")}}}};
};

TEST_F(AgentTest, TheRightCredentialsReadScalarsAndRows) {
    SnmpAgent agent(settings(), source());
    agent.start();
    ASSERT_EQ(agent.state(), "listening");

    const auto got = tool("snmpget", credentials(), {oid("1.0"), oid("7.0"), oid("100.2.24.0")});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_NE(got.out.find("." + oid("1.0") + " = STRING: \"1.2.2\""), std::string::npos)
        << got.out;
    EXPECT_NE(got.out.find("." + oid("7.0") + " = Gauge32: 0"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("\"client-two\""), std::string::npos) << got.out;

    for (const char* walker : {"snmpwalk", "snmpbulkwalk"}) {
        const auto walk = tool(walker, credentials(), {ROOT});
        EXPECT_EQ(walk.exit_code, 0) << walk.err;
        // 31 scalars and two rows of 31 cells make three groups of 31, or 93 values, whichever way
        // the tool asks.
        EXPECT_EQ(count_values(walk.out), 31 * 3) << walker << walk.out;
        EXPECT_NE(walk.out.find("No more variables left in this MIB View"), std::string::npos);
    }
    agent.close();
    EXPECT_EQ(agent.state(), "stopped");
}

TEST_F(AgentTest, PortZeroListensOnThePortTheAgentReports) {
    // Must come before settings(), which copies the port.
    port_ = 0;
    SnmpAgent agent(settings(), source());
    EXPECT_EQ(agent.port(), 0);
    agent.start();
    ASSERT_EQ(agent.state(), "listening");
    // Before start the agent reports the configured 0, afterwards the port the system chose.
    // Storing it here lets target() point the tool at it.
    port_ = agent.port();
    ASSERT_NE(port_, 0);

    const auto got = tool("snmpget", credentials(), {oid("1.0")});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_NE(got.out.find("\"1.2.2\""), std::string::npos) << got.out;
}

TEST_F(AgentTest, EveryOtherRequestGetsTheStandardAnswerOrNone) {
    SnmpAgent agent(settings(), source());
    agent.start();
    struct Case {
        const char* what;
        std::string tool;
        std::vector<std::string> args;
        std::vector<std::string> oids;
        std::string expected;  // in the tool's output or error stream
    };
    // Each case departs from a good request in one respect. A wrong authentication key is reported
    // back, but with a wrong privacy key the message authenticates and then cannot be decrypted
    // into a valid request, so the agent stays silent and the tool times out.
    const Case cases[] = {
        {"noAuthNoPriv",
         "snmpget",
         credentials("noAuthNoPriv"),
         {oid("1.0")},
         "authorizationError"},
        {"authNoPriv", "snmpget", credentials("authNoPriv"), {oid("1.0")}, "authorizationError"},
        {"wrong user",
         "snmpget",
         credentials("authPriv", "someone"),
         {oid("1.0")},
         "Unknown user name"},
        {"wrong auth key",
         "snmpget",
         credentials("authPriv", "tarvel-monitor", "wrong-auth-1"),
         {oid("1.0")},
         "Authentication failure"},
        {"wrong priv key",
         "snmpget",
         credentials("authPriv", "tarvel-monitor", AUTH, "wrong-priv-1"),
         {oid("1.0")},
         "Timeout"},
        {"outside the root",
         "snmpget",
         credentials(),
         {"1.3.6.1.2.1.1.1.0"},
         "No Such Object available on this agent at this OID"},
    };
    for (const auto& c : cases) {
        const auto result = tool(c.tool, c.args, c.oids);
        EXPECT_NE((result.out + result.err).find(c.expected), std::string::npos)
            << c.what << ": " << result.out << result.err;
        // The expected error alone is not enough: the version must not appear beside it.
        EXPECT_EQ((result.out + result.err).find("1.2.2"), std::string::npos) << c.what;
    }

    std::vector<std::string> set_args = credentials();
    set_args.push_back(target());
    // snmpset takes a name, a type and a value; "s" stands for a string.
    set_args.insert(set_args.end(), {oid("1.0"), "s", "changed"});
    const auto set = net_snmp_.run("snmpset", set_args);
    EXPECT_NE(set.exit_code, 0);
    EXPECT_NE((set.out + set.err).find("authorizationError"), std::string::npos)
        << set.out << set.err;
    // Reading the value again shows that the refused write changed nothing.
    const auto after = tool("snmpget", credentials(), {oid("1.0")});
    EXPECT_NE(after.out.find("\"1.2.2\""), std::string::npos) << after.out;
}

TEST_F(AgentTest, SourcesOutsideTheAllowListGetNoAnswer) {
    SnmpAgent agent(settings("127.0.0.2/32"), source());
    agent.start();
    std::vector<std::string> args = credentials();
    // Kept as the last argument, because the second request swaps it through args.back().
    args.push_back("--clientaddr=127.0.0.1");
    const auto refused = tool("snmpget", args, {oid("1.0")});
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find("Timeout"), std::string::npos) << refused.err;

    // Only the source address differs from the refused request, so the silence before came from
    // the allow list and not from the credentials.
    args.back() = "--clientaddr=127.0.0.2";
    const auto allowed = tool("snmpget", args, {oid("1.0")});
    EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
}

TEST_F(AgentTest, RowsFollowTheSourceWithinASecond) {
    SnmpAgent agent(settings(), source());
    agent.start();
    {
        // The agent may be reading the rows at this moment, so both changes are made under one
        // lock and it sees either the old set or the new one.
        std::lock_guard lock(mutex_);
        rows_.erase(1);
        rows_[3] = {{"client_id", std::string("client-three")}};
    }
    // Nothing tells the agent of the change; it has to pick it up by its own refresh within this
    // time.
    std::this_thread::sleep_for(1s);
    const auto walk = tool("snmpbulkwalk", credentials(), {oid("100")});
    EXPECT_EQ(walk.out.find("client-one"), std::string::npos) << walk.out;
    EXPECT_NE(walk.out.find("." + oid("100.3.24.0") + " = STRING: \"client-three\""),
              std::string::npos)
        << walk.out;
}

TEST_F(AgentTest, StoredPasswordsAreRevealedForTheUser) {
    AgentSettings stored = settings();
    stored.auth_password = "stored:auth";
    stored.priv_password = "stored:priv";
    // The tool below uses the plain passwords at level authPriv, so it succeeds only if both
    // stored values went through this function.
    stored.reveal = [](const std::string& value) {
        return value == "stored:auth" ? std::string(AUTH) : std::string(PRIV);
    };
    SnmpAgent agent(stored, source());
    agent.start();
    const auto got = tool("snmpget", credentials(), {oid("1.0")});
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_NE(got.out.find("\"1.2.2\""), std::string::npos) << got.out;
}

TEST_F(AgentTest, EngineBootsGrowWithEveryStart) {
    // The agent is destroyed at the end of each pass, which frees the port for the next one. The
    // boots file stays in the fixture's folder and reads "1" after the first start and "2" after
    // the second.
    for (int start = 1; start <= 2; ++start) {
        SnmpAgent agent(settings(), source());
        agent.start();
        ASSERT_EQ(agent.state(), "listening");
        EXPECT_EQ(test::read_file(dir_ / "snmp-engine-boots"), std::to_string(start) + "\n");
    }
}

TEST_F(AgentTest, ADisabledAgentStaysDisabled) {
    AgentSettings off = settings();
    off.enabled = false;
    SnmpAgent agent(off, source());
    agent.start();
    EXPECT_EQ(agent.state(), "disabled");
    const auto got = tool("snmpget", credentials(), {oid("1.0")});
    EXPECT_NE(got.exit_code, 0);
}

TEST_F(AgentTest, AListenerThatCannotStartFailsWithItsKind) {
    struct Case {
        const char* what;
        AgentSettings settings;
        const char* state;
    };
    AgentSettings not_local = settings();
    // This address belongs to a block reserved for documentation, so the machine is not expected
    // to own it and binding fails.
    not_local.host = "192.0.2.1";
    // The list takes addresses, so a host name is a ValueError.
    AgentSettings bad_hosts = settings("localhost");
    AgentSettings bad_root = settings();
    bad_root.oid_root = "1.3.x";
    AgentSettings unrevealable = settings();
    unrevealable.reveal = [](const std::string&) -> std::string {
        throw ValueError("The protected value cannot be revealed on this machine.");
    };
    const UdpSocket taken(0x7F000001, 0);
    AgentSettings in_use = settings();
    in_use.port = taken.local_port();
    for (const auto& c : {Case{"address not local", not_local, "failed: OSError"},
                          Case{"port in use", in_use, "failed: OSError"},
                          Case{"allowed hosts", bad_hosts, "failed: ValueError"},
                          Case{"OID root", bad_root, "failed: ValueError"},
                          Case{"secret", unrevealable, "failed: ValueError"}}) {
        // A new capture for each case, so that a message logged by an earlier one cannot satisfy
        // the check.
        test::LogCapture log;
        SnmpAgent agent(c.settings, source());
        agent.start();
        EXPECT_EQ(agent.state(), c.state) << c.what;
        // Skips the 8 characters of "failed: ", which turns "failed: OSError" into "OSError".
        const std::string kind = std::string(c.state).substr(8);
        EXPECT_TRUE(log.has(log::Level::Error,
                            "SNMP listener failed (" + kind +
                                "). Check its address, unique port and monitoring settings."))
            << c.what;
        agent.close();
        // Closing keeps the failure visible instead of replacing it with "stopped".
        EXPECT_EQ(agent.state(), c.state) << c.what;
    }
}

TEST_F(AgentTest, CloseReturnsWhileTheSourceIsStuck) {
    // Shared with the listener, which outlives the agent here.
    const auto stuck = std::make_shared<std::atomic<bool>>(false);
    MetricSource slow{[stuck] {
                          while (*stuck) {
                              std::this_thread::sleep_for(10ms);
                          }
                          return Metrics{};
                      },
                      {}};
    // The flag is still false here, so the agent can start normally before the source blocks.
    auto agent = std::make_unique<SnmpAgent>(settings(), slow);
    agent->start();
    ASSERT_EQ(agent->state(), "listening");
    *stuck = true;
    std::this_thread::sleep_for(700ms);  // the next refresh now waits on the source
    const auto before = std::chrono::steady_clock::now();
    agent->close();
    agent.reset();
    // The source is still blocked at this point, so a close or destructor that waited for it would
    // never return. The flag is cleared only afterwards, which lets the waiting function finish.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    *stuck = false;
}

}  // namespace
}  // namespace tarvel::snmp
