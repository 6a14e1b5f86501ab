#include "platforms/base/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/path_text.hpp"
#include "platforms/base/environment.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

// The test program started again by the test of replace_process acts its part before
// any test runs: "replace" puts the program in its own place with odd arguments,
// "report" writes the arguments it got to the file named and ends with 42.
constexpr const char* ROLE = "TARVEL_TEST_PROCESS_ROLE";
constexpr const char* REPORT = "TARVEL_TEST_PROCESS_REPORT";
constexpr int REPORTED = 42;
const std::vector<std::string> ODD_ARGUMENTS{
    "brovik-tarvel-manager", "plain",         "with space", "quote\"inside",       "", "trailing\\",
    "spaced and trailing\\", "back\\\"slash", "tab\there",  "\xC3\xA4\xE6\x96\x87"};

const bool acted_a_part = [] {
    const char* role = std::getenv(ROLE);
    if (role == nullptr) {
        return false;
    }
    if (std::string(role) == "replace") {
        set_env(ROLE, "report");
        try {
            replace_process(executable_path(), ODD_ARGUMENTS);
        } catch (const std::exception&) {
            std::_Exit(3);
        }
    }
    std::ofstream report(utf8_path(std::getenv(REPORT)), std::ios::binary);
    for (const auto& argument : process_arguments()) {
        report << argument << '\n';
    }
    report.close();
    std::_Exit(report ? REPORTED : 4);
}();

// What the process was started with, as the system hands it over: the runtime's own
// copy of the arguments says the same.
TEST(Process, KnowsItsArgumentsAndItsProgram) {
    EXPECT_EQ(process_arguments(), testing::internal::GetArgvs());
    const fs::path program = executable_path();
    EXPECT_TRUE(program.is_absolute()) << path_text(program);
    EXPECT_TRUE(fs::is_regular_file(program)) << path_text(program);
    EXPECT_EQ(path_text(program.stem()), "test_platforms");
}

// "LocalSystem" for the machine's own account, ".\name" for one of this machine.
TEST(Process, NamesItsAccountInTheProductsForm) {
    const std::string account = process_account();
    const auto separator = account.find('\\');
    if (account != "LocalSystem") {
        ASSERT_NE(separator, std::string::npos) << account;
        EXPECT_GT(separator, 0u) << account;
        EXPECT_LT(separator + 1, account.size()) << account;
    }
    if (account == "LocalSystem") {
        EXPECT_TRUE(running_as_administrator());
    }
}

// The program run in the place of this process gets every argument as it was given,
// spaces, quotes, backslashes and non-ASCII text alike, and its exit code is the
// process's.
TEST(Process, AProgramRunInItsPlaceGetsTheArgumentsAndEndsTheProcessWithItsCode) {
    ASSERT_FALSE(acted_a_part);
    test::TempDir dir;
    const test::ScopedEnv role(ROLE, "replace");
    const test::ScopedEnv report(REPORT, path_text(dir / "arguments.txt"));

    EXPECT_EQ(test::run_program(executable_path()), REPORTED);

    std::ifstream in(dir / "arguments.txt", std::ios::binary);
    std::vector<std::string> arguments;
    for (std::string line; std::getline(in, line);) {
        arguments.push_back(line);
    }
    EXPECT_EQ(arguments, ODD_ARGUMENTS);
}

}  // namespace
}  // namespace tarvel::platform
