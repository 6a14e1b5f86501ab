// The installed tree: `cmake --install` into a fresh prefix gives an executable that
// runs from there and finds its data files in <prefix>/share/brovik-tarvel.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

TEST(Install, GivesATreeThatRunsFromItsPrefix) {
    const TempDir prefix;
    const ProcessResult installed = run_program(
        TARVEL_CMAKE_COMMAND, {"--install", TARVEL_BUILD_DIR, "--prefix", prefix.path().string()});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;

    const fs::path data = prefix / "share" / "brovik-tarvel";
    // A missing file does not end the loop, so one run names whatever the installation left out.
    for (const fs::path& file :
         {prefix / "bin" / "brovik-tarvel-server", data / "resources" / "core" / "config.ini",
          data / "resources" / "locales" / "en.json", data / "resources" / "locales" / "nl.json",
          prefix / "share" / "doc" / "brovik-tarvel" / "README.md",
          prefix / "share" / "doc" / "brovik-tarvel" / "architecture.md"}) {
        EXPECT_TRUE(fs::is_regular_file(file)) << file;
    }

    const IsolatedMachine machine;
    // Removed for the rest of the test: a value inherited from the caller could lead the
    // executable to other data files and hide that it cannot find those below its own prefix.
    const ScopedEnv no_resource_dir{"TARVEL_RESOURCE_DIR", std::nullopt};
    const ProcessResult status = run_program(prefix / "bin" / "brovik-tarvel-server", {"--status"});
    EXPECT_EQ(status.exit_code, 0) << status.err;
    // The new machine has no registry and no services, so the status falls back to the default
    // client and reports its service as not installed.
    EXPECT_NE(status.out.find("default  Existing account\n"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("  status        Not installed\n"), std::string::npos) << status.out;
}

}  // namespace
}  // namespace tarvel::test
