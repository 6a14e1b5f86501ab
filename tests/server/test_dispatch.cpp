// The command line of the built executable, run as a real process.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

struct DispatchCase {
    std::vector<std::string> args;
    int exit_code;
    std::string message;
};

class DispatchTest : public ::testing::TestWithParam<DispatchCase> {};

TEST_P(DispatchTest, ExitStatusAndMessage) {
    IsolatedMachine machine;
    const auto& c = GetParam();
    const auto result = run_program(TARVEL_SERVER_EXE, c.args);
    EXPECT_EQ(result.exit_code, c.exit_code);
    EXPECT_EQ(result.err, c.message + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    CommandLine, DispatchTest,
    ::testing::Values(
        DispatchCase{{"--client", "Acme"}, 1, "Invalid client identifier"},
        DispatchCase{{"--client", "Acme", "--service"}, 1, "Invalid client identifier"},
        DispatchCase{{"--install-service", "--client", "-a"}, 1, "Invalid client identifier"},
        DispatchCase{{"--service", "--client"}, 1, "--client requires a client identifier"},
        DispatchCase{{"--self-test-ui"}, 1, "--self-test-ui requires a report path"},
        DispatchCase{
            {"--self-test-ui", "a.json", "extra"}, 1, "--self-test-ui requires a report path"},
        DispatchCase{
            {"--self-test-monitoring"}, 1, "--self-test-monitoring requires a report path"},
        // A self-test option anywhere but first is no self-test: the default role follows.
        DispatchCase{{"--client", "acme", "--self-test-ui"},
                     2,
                     "The Server Manager is not available in this build yet."},
        DispatchCase{{"--self-test-ui", "report.json", "--client", "Acme"},
                     1,
                     "--self-test-ui requires a report path"},
        DispatchCase{{"--self-test-monitoring", "report.json"},
                     2,
                     "--self-test-monitoring is not available in this build yet."},
        DispatchCase{
            {"--service", "--console"}, 2, "--service is not available in this build yet."},
        DispatchCase{
            {"--console", "--auth-mode"}, 2, "--auth-mode is not available in this build yet."},
        // The installer table's order decides, not the order on the command line.
        DispatchCase{{"--remove-service", "--install-service"},
                     2,
                     "--install-service is not available in this build yet."},
        DispatchCase{{"--install-tray-task", "--stop-service"},
                     2,
                     "--stop-service is not available in this build yet."},
        DispatchCase{{"--tray"}, 2, "--tray is not available in this build yet."}));

TEST(Dispatch, ClientIdentifierIsValidatedBeforeTheEnvironmentOne) {
    IsolatedMachine machine;
    const auto result =
        run_program(TARVEL_SERVER_EXE, {"--client", "client-0123456789abcdef", "--console"},
                    {"TARVEL_CLIENT_ID=Not Valid"});
    EXPECT_EQ(result.err, "--console is not available in this build yet.\n");
}

}  // namespace
}  // namespace tarvel::test
