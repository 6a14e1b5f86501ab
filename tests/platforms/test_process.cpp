#include "platforms/base/process.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/path_text.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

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

}  // namespace
}  // namespace tarvel::platform
