/*
 * Checks how the SMTP, SNMP, REPORT and METRICS sections are loaded, inherited, validated, saved
 * and turned into SNMP agent settings. Some tests write ini text under the fixture's machine, call
 * functions such as load, effective or save, and compare the resulting string maps or file text.
 * The validation tests start from valid(), change a few fields and pass the call to refusal(),
 * which yields the error message, or an empty string when nothing was refused. Passwords go
 * through protect() first because validate reveals them unless its second argument is false.
 */
#include "core/monitoring/monitoring_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/clients/account_registry.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/protected_secret.hpp"
#include "snmp/engine_boots.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core::monitoring_settings {
namespace {
namespace fs = std::filesystem;
using test::read_file;
using test::refusal;
using test::write_file;

// GoogleTest constructs a new fixture for each test, so machine is set up again every time and no
// test may rely on files written by another. The path helpers ask the production functions on
// every call, which keeps the tests on the same paths as the code they check.
class MonitoringSettings : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    fs::path general() const { return application_settings::settings_path(); }
    fs::path client_ini(const std::string& id) const {
        return get_server_data_dir(ClientId(id)) / "user.ini";
    }

    // Enabled, complete sections that pass every test.
    static Sections valid() {
        // Starting from defaults() means only the fields that must differ are listed here. No SMTP
        // username is set, so no SMTP password is needed; a test that adds a username must add a
        // password too.
        Sections sections = defaults();
        sections["SMTP"].insert_or_assign("enabled", "true");
        sections["SMTP"]["host"] = "mail.example";
        sections["SMTP"]["sender"] = "tarvel@example.com";
        sections["SMTP"]["recipients"] = "ops@example.com, admin@example.com";
        sections["SNMP"]["enabled"] = "true";
        sections["SNMP"]["auth_password"] = protect("auth-secret");
        sections["SNMP"]["priv_password"] = protect("priv-secret");
        sections["REPORT"]["enabled"] = "true";
        sections["METRICS"]["enabled"] = "true";
        return sections;
    }
};

TEST_F(MonitoringSettings, LoadAppliesDefaultsAndDerivesInheritance) {
    // Each section covers one way of deciding inheritance. SMTP has keys but no inherit, so it
    // counts as the client's own; SNMP is empty, so it inherits; REPORT says inherit = true, which
    // wins although it also sets a time. The capital in Host checks that key names are found in
    // lower case.
    write_file(client_ini("default"),
               "[AUTH]\nemail = a@b.example\n\n[SMTP]\nHost = mail.example\nextra = kept\n\n"
               "[SNMP]\n\n[REPORT]\ninherit = true\ntime = 09:30\n");

    const Sections sections = load(client_ini("default"));

    EXPECT_EQ(sections.at("SMTP").at("inherit"), "false");
    EXPECT_EQ(sections.at("SMTP").at("host"), "mail.example");
    // A key without a default survives loading instead of being dropped.
    EXPECT_EQ(sections.at("SMTP").at("extra"), "kept");
    EXPECT_EQ(sections.at("SMTP").at("port"), "587");
    EXPECT_EQ(sections.at("SNMP").at("inherit"), "true");
    EXPECT_EQ(sections.at("SNMP").at("oid_root"), "1.3.6.1.3.424242.122");
    EXPECT_EQ(sections.at("REPORT").at("inherit"), "true");
    EXPECT_EQ(sections.at("REPORT").at("time"), "09:30");
    // AUTH is not returned, and a client file gets no METRICS, which leaves SMTP, SNMP and REPORT.
    EXPECT_EQ(sections.size(), 3U);
}

TEST_F(MonitoringSettings, AMissingFileLoadsAsInheritedAndDisabled) {
    // A file that does not exist is not an error: it loads like one with no sections. at() throws
    // on an absent key, so this also proves that each named section is filled in.
    const Sections sections = load(machine.root() / "missing.ini");
    for (std::string_view name : SECTION_NAMES) {
        EXPECT_EQ(sections.at(std::string(name)).at("inherit"), "true") << name;
        EXPECT_EQ(sections.at(std::string(name)).at("enabled"), "false") << name;
    }
}

TEST_F(MonitoringSettings, EffectiveTakesTheGeneralSectionOnlyWhereTheClientInherits) {
    write_file(general(),
               "[SMTP]\ninherit = true\nhost = general.example\n\n"
               "[SNMP]\nport = 2000\n");
    // The client has no SMTP section, so it inherits that one; its single SNMP key makes SNMP its
    // own, and 3000 must win over the general 2000.
    write_file(client_ini("default"), "[SNMP]\nport = 3000\n");

    const Sections client = effective(client_ini("default"));
    EXPECT_EQ(client.at("SMTP").at("host"), "general.example");
    EXPECT_EQ(client.at("SNMP").at("port"), "3000");

    // The general file has no level above it, so inherit = true there changes nothing and its own
    // host is still returned.
    const Sections own = effective(general());
    EXPECT_EQ(own.at("SMTP").at("inherit"), "true");
    EXPECT_EQ(own.at("SMTP").at("host"), "general.example");
    EXPECT_EQ(own.at("SNMP").at("port"), "2000");
}

TEST_F(MonitoringSettings, LocalSettingsDisableWhatTheMonitorServiceServes) {
    // SMTP is enabled but inherited, so it is switched off locally. SNMP has a key and no inherit,
    // so it is the client's own and stays on. REPORT is absent and would be off by default anyway.
    write_file(client_ini("default"),
               "[SMTP]\ninherit = true\nenabled = true\n\n[SNMP]\nenabled = true\n");
    const Sections local = local_settings(client_ini("default"));
    EXPECT_EQ(local.at("SMTP").at("enabled"), "false");
    EXPECT_EQ(local.at("SNMP").at("enabled"), "true");
    EXPECT_EQ(local.at("REPORT").at("enabled"), "false");
}

// One changed field on top of valid() and the exact message it should cause. An empty message
// means the value must be accepted. The tables fill it by position, so the order of the members
// matters.
struct Refusal {
    std::string section;
    std::string key;
    std::string value;
    std::string message;
};

TEST_F(MonitoringSettings, ValidationRefusesEachFaultWithItsMessage) {
    // Many rows sit just outside a limit: 59 and 86401 seconds, port 65536, a 33-byte username,
    // and 4294967296, which is one more than 32 bits can hold. A port that is not a number gets a
    // different message from one out of range. Blank text such as "  " or " , " counts as missing.
    // The sender with a line break is not a valid address either, yet the line break is what gets
    // reported, so that check has to run before the address check.
    const std::vector<Refusal> cases = {
        {"SMTP", "enabled", "yes", "Enabled must be true or false."},
        {"REPORT", "inherit", "1", "Inheritance must be true or false."},
        {"SMTP", "port", "0", "SMTP: choose a port from 1 to 65535."},
        {"SNMP", "port", "65536", "SNMP: choose a port from 1 to 65535."},
        {"SNMP", "port", "16x", "SNMP: the port must be a whole number from 1 to 65535."},
        {"SMTP", "sender", "a@b.example\nBcc: x@y",
         "Monitoring fields cannot contain line breaks."},
        {"REPORT", "time", "24:00", "Use HH:MM for the daily report time."},
        {"REPORT", "time", "8:00", "Use HH:MM for the daily report time."},
        {"REPORT", "time", "12:60", "Use HH:MM for the daily report time."},
        {"REPORT", "include_document_names", "no", "Document names must be true or false."},
        {"REPORT", "recipients", "ok@example.com, Ops <ops@example.com>",
         "Enter valid report recipients, comma separated."},
        {"SMTP", "host", "  ", "SMTP: enter a server address."},
        {"SNMP", "host", "", "SNMP: enter a server address."},
        {"SMTP", "notify_updates", "maybe", "Update notifications must be true or false."},
        {"SMTP", "security", "ssl", "Choose STARTTLS, TLS or an unauthenticated local relay."},
        {"SMTP", "interval_seconds", "59",
         "The error email interval must be between 60 and 86400 seconds."},
        {"SMTP", "interval_seconds", "86401",
         "The error email interval must be between 60 and 86400 seconds."},
        {"SMTP", "recipients", "",
         "Enter a sender and at least one valid recipient (comma separated)."},
        {"SMTP", "recipients", "Ops <ops@example.com>",
         "Enter a sender and at least one valid recipient (comma separated)."},
        {"SMTP", "recipients", "ops@example.com (night shift)",
         "Enter a sender and at least one valid recipient (comma separated)."},
        {"SMTP", "sender", "not-an-address",
         "Enter a sender and at least one valid recipient (comma separated)."},
        {"SMTP", "username", "user", "Enter the SMTP password."},
        {"SNMP", "host", "localhost", "'localhost' does not appear to be an IPv4 address."},
        {"SNMP", "allowed_hosts", " , ", "Enter the monitoring server IP address or CIDR subnet."},
        {"SNMP", "allowed_hosts", "127.0.0.1, ::1", "Use IPv4 monitoring addresses."},
        {"SNMP", "username", "", "SNMPv3 username must contain 1 to 32 bytes."},
        {"SNMP", "username", std::string(33, 'u'), "SNMPv3 username must contain 1 to 32 bytes."},
        {"SNMP", "oid_root", "1.3.6.1.4.1", "Enter a numeric OID subtree under 1.3.6.1."},
        {"SNMP", "oid_root", "1.3.6.2.4.1.99", "Enter a numeric OID subtree under 1.3.6.1."},
        {"SNMP", "oid_root", "1.3.6.1.4.1.4294967296",
         "Enter a numeric OID subtree under 1.3.6.1."},
        {"SNMP", "oid_root", "1.3.6.1.4.x.1", "Enter a numeric OID subtree under 1.3.6.1."},
        {"METRICS", "enabled", "on", "Enabled must be true or false."},
        {"METRICS", "port", "0", "METRICS: choose a port from 1 to 65535."},
        {"METRICS", "port", "http", "METRICS: the port must be a whole number from 1 to 65535."},
        {"METRICS", "allowed_hosts", "127.0.0.1\r",
         "Monitoring fields cannot contain line breaks."},
        {"METRICS", "host", " ", "METRICS: enter a server address."},
        {"METRICS", "host", "::1", "'::1' does not appear to be an IPv4 address."},
        {"METRICS", "allowed_hosts", "", "Enter the monitoring server IP address or CIDR subnet."},
        {"METRICS", "allowed_hosts", "fe80::1/64", "Use IPv4 monitoring addresses."},
        {"METRICS", "allowed_hosts", "prometheus.example",
         "'prometheus.example' is not an IPv4 address or network"},
    };
    for (const Refusal& c : cases) {
        // A fresh copy for each row keeps an earlier fault from causing the message of a later
        // one.
        Sections sections = valid();
        sections[c.section][c.key] = c.value;
        EXPECT_EQ(refusal([&] { validate(sections); }), c.message)
            << c.section << "." << c.key << " = " << c.value;
    }
}

TEST_F(MonitoringSettings, ValidationAcceptsTheBoundaryCases) {
    const std::vector<Refusal> cases = {
        {"REPORT", "time", "23:59", ""},
        {"REPORT", "time", "00:00", ""},
        {"REPORT", "recipients", "", ""},
        {"SNMP", "allowed_hosts", "192.0.2.7/24, 10.0.0.1", ""},
        {"SNMP", "oid_root", ".1.3.6.1.4.1.99.", ""},
        {"SMTP", "interval_seconds", "86400", ""},
        {"SNMP", "username", "мониторинг", ""},
    };
    for (const Refusal& c : cases) {
        Sections sections = valid();
        sections[c.section][c.key] = c.value;
        EXPECT_EQ(refusal([&] { validate(sections); }), "")
            << c.section << "." << c.key << " = " << c.value;
    }
}

TEST_F(MonitoringSettings, AuthenticationOverAPlainRelayIsRefused) {
    Sections sections = valid();
    sections["SMTP"]["security"] = "relay";
    sections["SMTP"]["username"] = "user";
    // With a password present, the missing-password message cannot come up, so the refusal must be
    // about the relay.
    sections["SMTP"]["password"] = protect("secret");
    EXPECT_EQ(refusal([&] { validate(sections); }), "Authentication requires STARTTLS or TLS.");
}

TEST_F(MonitoringSettings, SnmpPasswordsAreMeasuredInClearCharacters) {
    Sections sections = valid();
    // Five characters once revealed, so below the minimum of 8 however long the protected form is.
    sections["SNMP"]["auth_password"] = protect("short");
    const std::string message =
        "SNMPv3 authentication and privacy passwords need at least 8 characters.";
    EXPECT_EQ(refusal([&] { validate(sections); }), message);
    // The protected text is long; only the revealed one counts.
    sections["SNMP"]["auth_password"] = "ééééééé";  // 7 characters in 14 bytes
    // With false, passwords are measured as they stand. Counted in bytes, these 14 would pass, so
    // the refusal proves that characters are counted. priv_password is still the protected text
    // from valid(), which is long enough not to interfere.
    EXPECT_EQ(refusal([&] { validate(sections, false); }), message);
    sections["SNMP"]["auth_password"] = "éééééééé";
    EXPECT_EQ(refusal([&] { validate(sections, false); }), "");
    // Stored in clear, the password cannot be revealed.
    EXPECT_NE(refusal([&] { validate(sections, true); }), "");
}

TEST_F(MonitoringSettings, DisabledSectionsStillCheckFlagsAndPortOnly) {
    // The sections are disabled by default, so the empty hosts below are accepted, while port 0 is
    // still refused.
    Sections sections = defaults();
    sections["SMTP"]["host"] = "";
    sections["SNMP"]["host"] = "";
    EXPECT_EQ(refusal([&] { validate(sections); }), "");
    sections["SMTP"]["port"] = "0";
    EXPECT_EQ(refusal([&] { validate(sections); }), "SMTP: choose a port from 1 to 65535.");
}

TEST_F(MonitoringSettings, InheritedSectionsAreSkippedOnlyWhenAsked) {
    Sections sections = valid();
    sections["SMTP"]["inherit"] = "true";
    sections["SMTP"]["host"] = "";
    // The third argument skips inherited sections. Without it, the empty host is refused even
    // though the section is marked as inherited.
    EXPECT_EQ(refusal([&] { validate(sections, true, true); }), "");
    EXPECT_EQ(refusal([&] { validate(sections, true, false); }), "SMTP: enter a server address.");
}

TEST_F(MonitoringSettings, ValidationCompletesEverySection) {
    // The input holds a single key. validate returns a completed copy, so callers can use at() on
    // its result without filling in defaults themselves.
    const Sections result = validate({{"SMTP", {{"host", "mail.example"}}}});
    EXPECT_EQ(result.at("SMTP").at("host"), "mail.example");
    EXPECT_EQ(result.at("SMTP").at("port"), "587");
    EXPECT_EQ(result.at("REPORT"), defaults().at("REPORT"));
}

TEST_F(MonitoringSettings, SaveReplacesTheThreeSectionsAndKeepsTheOthers) {
    // The old key is absent from the sections being saved, so its disappearance shows that a
    // section is replaced whole and not merged key by key. AUTH must come through unchanged.
    write_file(client_ini("default"),
               "[AUTH]\nemail = a@b.example\n\n[SMTP]\nold = gone\nhost = old.example\n");
    Sections sections = valid();
    sections["REPORT"]["inherit"] = "true";
    sections["REPORT"]["time"] = "bad";  // inherited: not checked for a client file

    save(client_ini("default"), sections);

    const std::string text = read_file(client_ini("default"));
    EXPECT_NE(text.find("[AUTH]\nemail = a@b.example\n"), std::string::npos);
    EXPECT_EQ(text.find("old = gone"), std::string::npos);
    const Sections saved = load(client_ini("default"));
    EXPECT_EQ(saved.at("SMTP").at("host"), "mail.example");
    EXPECT_EQ(saved.at("REPORT").at("time"), "bad");
    // The password is written in the protected form it was given, neither revealed nor protected a
    // second time.
    EXPECT_EQ(saved.at("SNMP").at("auth_password"), sections["SNMP"]["auth_password"]);
}

// The endpoint is the monitor service's alone: only the general file has the section,
// and a client file never gets one.
TEST_F(MonitoringSettings, MetricsLiveInTheGeneralFileOnly) {
    // Nothing has been written yet, so these are the defaults. The section has no inherit key
    // because no level stands above the general file.
    EXPECT_EQ(load(general()).at("METRICS"), (Section{{"enabled", "false"},
                                                      {"host", "127.0.0.1"},
                                                      {"port", "9742"},
                                                      {"allowed_hosts", "127.0.0.1/32"}}));
    EXPECT_FALSE(load(client_ini("default")).contains("METRICS"));

    Sections sections = valid();
    sections["METRICS"]["port"] = "9900";
    sections["METRICS"]["allowed_hosts"] = "192.0.2.0/24";
    save(general(), sections);
    // The same sections, METRICS included, go to both files; for the client file save has to leave
    // METRICS out.
    save(client_ini("default"), sections);

    const Sections saved = load(general());
    EXPECT_EQ(saved.at("METRICS").at("enabled"), "true");
    EXPECT_EQ(saved.at("METRICS").at("port"), "9900");
    EXPECT_EQ(saved.at("METRICS").at("allowed_hosts"), "192.0.2.0/24");
    EXPECT_FALSE(saved.at("METRICS").contains("inherit"));
    EXPECT_EQ(read_file(client_ini("default")).find("[METRICS]"), std::string::npos);
    // A disabled endpoint is not checked beyond its flag and port.
    sections["METRICS"] = {{"enabled", "false"}, {"host", ""}, {"allowed_hosts", ""}};
    EXPECT_EQ(refusal([&] { validate(sections); }), "");
}

TEST_F(MonitoringSettings, SaveWritesNothingWhenValidationFails) {
    write_file(general(), "[SMTP]\nhost = kept.example\n");
    Sections sections = valid();
    // The same bad time is accepted in an inherited section of a client file. Here it is refused,
    // and the file must keep its exact text, so validation has to finish before any writing
    // starts.
    sections["REPORT"]["inherit"] = "true";
    sections["REPORT"]["time"] = "bad";  // the general level checks every section
    EXPECT_EQ(refusal([&] { save(general(), sections); }), "Use HH:MM for the daily report time.");
    EXPECT_EQ(read_file(general()), "[SMTP]\nhost = kept.example\n");
}

TEST_F(MonitoringSettings, ListenersClashOnTheSamePortAndAddressOrTheWildcard) {
    const AccountRegistry registry;
    // check_endpoint receives no registry object, so it has to find this client through what add()
    // left on the machine. The id returned here must be used for both the ini path and the check.
    const std::string acme =
        registry.add("Acme", machine.root() / "acme", machine.root() / "legacy").id;
    write_file(client_ini(acme), "[SNMP]\nenabled = true\nhost = 127.0.0.1\nport = 1161\n");
    const std::string clash =
        "This SNMP address/port is already configured for another client. Choose a unique port.";

    // client names whose settings are being checked, so that its stored listener is not compared
    // with itself. With nullopt no client is named, and acme's entry still counts.
    struct Case {
        std::string host;
        std::string port;
        std::optional<std::string> client;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"0.0.0.0", "1161", "default", clash}, {"127.0.0.1", "1161", std::nullopt, clash},
        {"192.0.2.10", "1161", "default", ""}, {"127.0.0.1", "1162", "default", ""},
        {"127.0.0.1", "1161", acme, ""},  // its own entry
    };
    for (const Case& c : cases) {
        Sections sections = valid();
        // Set explicitly because an inherited listener is never reported as a clash, which would
        // make the refusing rows fail.
        sections["SNMP"]["inherit"] = "false";
        sections["SNMP"]["host"] = c.host;
        sections["SNMP"]["port"] = c.port;
        EXPECT_EQ(refusal([&] { check_endpoint(sections, c.client); }), c.expected)
            << c.host << ":" << c.port;
    }
}

TEST_F(MonitoringSettings, InheritedOrDisabledListenersNeverClash) {
    // The sections checked below keep the default SNMP host and port from valid(), so the clash
    // expected at the end depends on that default port being the 1161 written here.
    write_file(general(), "[SNMP]\nenabled = true\nport = 1161\n");
    write_file(client_ini("default"), "[SNMP]\ninherit = true\nenabled = true\n");
    Sections sections = valid();
    sections["SNMP"]["inherit"] = "true";
    EXPECT_EQ(refusal([&] { check_endpoint(sections, "default"); }), "");
    // No longer inherited, so being disabled is now the only thing that prevents a clash.
    sections["SNMP"]["inherit"] = "false";
    sections["SNMP"]["enabled"] = "false";
    EXPECT_EQ(refusal([&] { check_endpoint(sections, "default"); }), "");
    // The general entry counts as not inherited whatever its file says.
    write_file(general(), "[SNMP]\ninherit = true\nenabled = true\nport = 1161\n");
    sections["SNMP"]["enabled"] = "true";
    EXPECT_NE(refusal([&] { check_endpoint(sections, "default"); }), "");
}

TEST_F(MonitoringSettings, TheAgentServesTheSnmpSectionWithItsBootsInTheOwnersFolder) {
    Sections sections = valid();
    auto& snmp = sections["SNMP"];
    snmp["host"] = "0.0.0.0";
    snmp["port"] = "16100";
    snmp["username"] = "watcher";
    snmp["allowed_hosts"] = "192.0.2.0/24";
    snmp["oid_root"] = "1.3.6.1.4.1.99.7";
    // The agent is built from the validated section. The folder passed in decides where the engine
    // boots file goes, and the port changes from text to a number.
    const snmp::AgentSettings agent = agent_settings(validate(sections).at("SNMP"), "/data/acme");

    EXPECT_TRUE(agent.enabled);
    EXPECT_EQ(agent.host, "0.0.0.0");
    EXPECT_EQ(agent.port, 16100);
    EXPECT_EQ(agent.username, "watcher");
    EXPECT_EQ(agent.allowed_hosts, "192.0.2.0/24");
    EXPECT_EQ(agent.oid_root, "1.3.6.1.4.1.99.7");
    EXPECT_EQ(agent.boots_file, fs::path("/data/acme") / snmp::ENGINE_BOOTS_FILE);
    // Stored protected, revealed only on the agent's thread.
    EXPECT_EQ(agent.auth_password, snmp["auth_password"]);
    // ASSERT stops the test here if no function was set, because the next line calls it.
    ASSERT_TRUE(agent.reveal);
    EXPECT_EQ(agent.reveal(agent.priv_password), "priv-secret");
}

TEST_F(MonitoringSettings, RevealedSecretsAreEveryStoredPasswordInClear) {
    Sections sections = valid();
    sections["SMTP"]["username"] = "mailer";
    sections["SMTP"]["password"] = protect("mail-secret");
    std::vector<std::string> secrets = revealed_secrets(sections);
    // Sorted first, so the test does not depend on the order in which the sections are visited.
    std::ranges::sort(secrets);
    EXPECT_EQ(secrets, (std::vector<std::string>{"auth-secret", "mail-secret", "priv-secret"}));

    sections["SMTP"]["password"] = "stored in clear";
    // A password that cannot be revealed raises an error; it is neither skipped nor returned as it
    // stands.
    EXPECT_THROW(revealed_secrets(sections), ValueError);
}

// Needs no fixture, since the function works on the text alone. Display names, angle brackets,
// comments, quotes, spaces, a second @ and a trailing comma all make an address unacceptable, as
// does an empty part on either side of the @.
TEST(BareAddress, FollowsWhatAnAddressParserReturnsUnchanged) {
    for (const char* good : {"ops@example.com", "first.last+tag@mail.example.org"}) {
        EXPECT_TRUE(is_bare_address(good)) << good;
    }
    for (const char* bad : {"ops", "@example.com", "ops@", "Ops <ops@example.com>",
                            "<ops@example.com>", "ops@example.com (ops)", "a b@example.com",
                            "\"a\"@example.com", "a@b@example.com", "ops@example.com,"}) {
        EXPECT_FALSE(is_bare_address(bad)) << bad;
    }
}

}  // namespace
}  // namespace tarvel::core::monitoring_settings
