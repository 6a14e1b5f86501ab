/*
 * Runs the monitoring self-test in this process and then through the server executable, and checks
 * both the JSON report and what is left on disk. One expected report serves both tests: the first
 * compares it as text, the second as parsed JSON. The command-line test hands the child its
 * folders as NAME=value pairs, once for a run that must exit with 0 and twice for runs that must
 * fail, print an error and leave no report.
 */
#include "core/monitoring/monitoring_self_test.hpp"

#include <gtest/gtest.h>

#include "common/json.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

// The key order counts: ordered_json keeps the insertion order and the in-process test compares
// dump(2) as text, so a reordered key fails there.
const json PASSED = {{"ok", true},
                     {"frozen", false},
                     {"snmp", "SNMPv3 authPriv SHA-256 AES-128 scalar and client row GET passed"},
                     {"coordinator_imported", "MonitoringCoordinator"},
                     {"dpapi", "roundtrip passed"}};

// The existence check has to come first, because fs::is_empty throws for a missing path.
bool empty_or_missing(const fs::path& folder) {
    return !fs::exists(folder) || fs::is_empty(folder);
}

TEST(MonitoringSelfTest, PassesOnAMachineWithoutSettingsAndLeavesNoneBehind) {
    const test::IsolatedMachine machine;
    const test::TempDir out;
    run_monitoring_self_test(out / "report.json");
    EXPECT_EQ(test::read_file(out / "report.json"), PASSED.dump(2));
    EXPECT_TRUE(empty_or_missing(machine.root() / "programdata"));
}

// The installed program's command line, as an installer or a build pipeline runs it.
TEST(MonitoringSelfTest, TheCommandLineWritesTheReportOnlyWhenEveryStepPassed) {
    const test::TempDir dir;
    fs::create_directories(dir / "programdata");
    const std::vector<std::string> machine{"PROGRAMDATA=" + (dir / "programdata").string(),
                                           "TARVEL_MACHINE_KEY=" + (dir / "machine.key").string()};
    const fs::path report = dir / "report.json";
    const auto passed =
        test::run_program(TARVEL_SERVER_EXE, {"--self-test-monitoring", report}, machine);
    EXPECT_EQ(passed.exit_code, 0) << passed.err;
    EXPECT_EQ(parse_json(test::read_file(report), "report"), PASSED);
    EXPECT_TRUE(fs::is_empty(dir / "programdata"));

    struct Case {
        const char* what;
        std::vector<std::string> env;
        fs::path report;
    };
    // A regular file cannot be a parent folder, so neither the key nor the report below it can be
    // created.
    test::write_file(dir / "a-file", "");
    const Case failures[] = {
        {"no machine key can be made",
         {"PROGRAMDATA=" + (dir / "programdata").string(),
          "TARVEL_MACHINE_KEY=" + (dir / "a-file" / "machine.key").string()},
         dir / "second.json"},
        {"the report cannot be written", machine, dir / "a-file" / "report.json"},
    };
    for (const auto& c : failures) {
        const auto failed =
            test::run_program(TARVEL_SERVER_EXE, {"--self-test-monitoring", c.report}, c.env);
        EXPECT_NE(failed.exit_code, 0) << c.what;
        EXPECT_FALSE(failed.err.empty()) << c.what;
        EXPECT_FALSE(fs::exists(c.report)) << c.what;
    }
}

}  // namespace
}  // namespace tarvel::core
