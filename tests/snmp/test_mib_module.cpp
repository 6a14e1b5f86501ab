// The MIB modules in resources/mib and the command lines of docs/monitoring.md, read
// by the tools an administrator uses: smilint, and net-snmp against a running agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "snmp/snmp_agent.hpp"
#include "support/child_process.hpp"
#include "support/reserved_port.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::snmp {
namespace {

namespace fs = std::filesystem;

// The build has to define TARVEL_SOURCE_DIR, because the modules and the document are read from
// the source tree.
const fs::path SOURCE = TARVEL_SOURCE_DIR;
const fs::path MIB_DIR = SOURCE / "resources" / "mib";
// Stand-ins for the IETF base modules, which Debian keeps in non-free.
const fs::path BASE_DIR = SOURCE / "tests" / "snmp" / "mibs";

TEST(MibModule, SmilintAcceptsBothModulesAtItsStrictestLevel) {
    for (const char* module : {"BROVIK-MIB", "BROVIK-TARVEL-MIB"}) {
        // SMIPATH names both folders, so that imports can be found in either.
        const auto result = test::run_program(
            "/usr/bin/smilint",
            {"-l", "6", "-s", (MIB_DIR / (std::string(module) + ".txt")).string()},
            {"SMIPATH=" + BASE_DIR.string() + ":" + MIB_DIR.string()});
        EXPECT_EQ(result.exit_code, 0) << module;
        // Both streams must be empty too, so a mere warning fails the test whatever the exit code.
        EXPECT_EQ(result.out + result.err, "") << module;
    }
}

// The lines of the document's shell blocks that run a net-snmp tool.
std::vector<std::string> documented_commands() {
    // A file that cannot be opened yields no lines and so an empty list, which the count check in
    // the test below catches.
    std::ifstream in(SOURCE / "docs" / "monitoring.md");
    std::vector<std::string> commands;
    for (std::string line; std::getline(in, line);) {
        for (const char* tool : {"snmpget ", "snmpwalk ", "snmpbulkwalk "}) {
            // rfind from position 0 matches at the start of the line alone, so a tool named in the
            // middle of a sentence is passed over. Lines are taken singly, so a command has to fit
            // on one.
            if (line.rfind(tool, 0) == 0) {
                commands.push_back(line);
            }
        }
    }
    return commands;
}

TEST(MibModule, TheDocumentedCommandLinesWorkAsPrinted) {
    const std::string auth = "documented-auth";
    const std::string priv = "documented-priv";
    const std::uint16_t port = test::unused_udp_port();
    test::TempDir home;
    AgentSettings settings;
    settings.enabled = true;
    settings.port = port;
    settings.auth_password = auth;
    settings.priv_password = priv;
    settings.boots_file = home / "snmp-engine-boots";
    // The first function supplies the scalars, the second the rows by number.
    SnmpAgent agent(settings, {[] {
                                   return Metrics{{"version", std::string("1.2.2")}};
                               },
                               [] {
                                   return MetricRows{{1, {{"client_id", std::string("client-a")}}}};
                               }});
    agent.start();
    // A failed start is reported through the state, so it is checked before a tool would run into
    // a timeout.
    ASSERT_EQ(agent.state(), "listening");

    // An administrator's machine as the document describes it: Debian's "mibs :", the
    // modules copied into ~/.snmp/mibs.
    fs::create_directories(home / ".snmp" / "mibs");
    fs::create_directories(home / "conf");
    // The setting "mibs :" loads no modules by default, so names appear in the output just where a
    // command asks for the module with -m.
    test::write_file(home / "conf" / "snmp.conf", "mibs :\n");
    for (const auto& dir : {MIB_DIR, BASE_DIR}) {
        for (const auto& file : fs::directory_iterator(dir)) {
            fs::copy_file(file.path(), home / ".snmp" / "mibs" / file.path().filename());
        }
    }
    const auto commands = documented_commands();
    // The count is fixed so that a document without recognised commands cannot pass. Adding or
    // removing a command there means changing this number.
    ASSERT_EQ(commands.size(), 4u);
    for (std::string command : commands) {
        const std::string printed_target = "127.0.0.1:1161";
        const auto at = command.find(printed_target);
        ASSERT_NE(at, std::string::npos) << command;
        // The printed port gives way to the free one this agent uses; the rest of the line stays
        // as documented.
        command.replace(at, printed_target.size(), "127.0.0.1:" + std::to_string(port));
        // The shell treats quotes and variables as it would for a reader. AUTH and PRIV carry the
        // agent's passwords, and the other entries keep net-snmp's configuration and state inside
        // the temporary home.
        const auto result =
            test::run_program("/bin/sh", {"-c", command},
                              {"AUTH=" + auth, "PRIV=" + priv, "HOME=" + home.path().string(),
                               "SNMPCONFPATH=" + (home / "conf").string(),
                               "SNMP_PERSISTENT_DIR=" + (home / "persist").string()});
        EXPECT_EQ(result.exit_code, 0) << command << "\n" << result.err;
        EXPECT_NE(result.out.find("\"client-a\""), std::string::npos) << command << "\n"
                                                                      << result.out;
        // Without the module the objects have no names to look for, so the quoted version text is
        // enough here.
        if (command.find("-m +BROVIK-TARVEL-MIB") == std::string::npos) {
            EXPECT_NE(result.out.find("\"1.2.2\""), std::string::npos) << command << "\n"
                                                                       << result.out;
            continue;
        }
        // Named objects show their text as the module's display hint has it.
        EXPECT_NE(result.out.find("BROVIK-TARVEL-MIB::tarvelVersion.0 = STRING: 1.2.2\n"),
                  std::string::npos)
            << result.out << result.err;
        // The source gives no health metric, so the integer falls back to 0.
        EXPECT_NE(result.out.find("BROVIK-TARVEL-MIB::tarvelHealth.0 = INTEGER: 0\n"),
                  std::string::npos)
            << result.out;
        // Row 1, column 24 holds the client_id.
        EXPECT_NE(result.out.find("BROVIK-TARVEL-MIB::tarvelClients.1.24.0 = STRING: \"client-a\""),
                  std::string::npos)
            << result.out;
    }
}

}  // namespace
}  // namespace tarvel::snmp
