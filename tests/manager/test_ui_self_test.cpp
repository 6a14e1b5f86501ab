// The UI self-test of the built executables, run as real processes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

TEST(UiSelfTest, WritesTheReportIntoAFolderItCreates) {
    TempDir dir;
    const fs::path report = dir / "new" / "folder" / "ui.json";
    // The server's executable hands the role to the manager's.
    const auto result = run_program(TARVEL_SERVER_EXE, {"--self-test-ui", report.string()},
                                    {"QT_QPA_PLATFORM=offscreen"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    const auto json = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(json["ok"], true);
    EXPECT_EQ(json["frozen"], false);
    EXPECT_EQ(json["toolkit"], "Qt");
    EXPECT_EQ(json["toolkit_version"].get<std::string>().substr(0, 2), "6.");
    EXPECT_TRUE(fs::is_directory(json["toolkit_library"].get<std::string>()));
    EXPECT_EQ(json["manager_imported"], "ServerManager");
}

TEST(UiSelfTest, WithoutADisplayItChecksOffScreen) {
    TempDir dir;
    const auto result =
        run_program(TARVEL_MANAGER_EXE, {"--self-test-ui", (dir / "ui.json").string()},
                    {"QT_QPA_PLATFORM=", "DISPLAY=", "WAYLAND_DISPLAY="});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(nlohmann::json::parse(read_file(dir / "ui.json"))["ok"], true);
}

TEST(UiSelfTest, AToolkitThatCannotStartIsReportedAndTheRunOverwritesTheLastReport) {
    TempDir dir;
    const fs::path report = dir / "ui.json";
    write_file(report, R"({"ok": true, "stale": 1})");
    const auto result = run_program(TARVEL_MANAGER_EXE, {"--self-test-ui", report.string()},
                                    {"QT_QPA_PLATFORM=no-such-platform"});
    EXPECT_EQ(result.exit_code, 1);
    const auto json = nlohmann::json::parse(read_file(report));
    EXPECT_EQ(json["ok"], false);
    EXPECT_FALSE(json.contains("stale"));
    EXPECT_NE(json["error"].get<std::string>().find("platform plugin"), std::string::npos);
}

TEST(UiSelfTest, AReportPathThatCannotBeMadeEndsWithAClearError) {
    TempDir dir;
    write_file(dir / "file", "");
    const fs::path report = dir / "file" / "ui.json";
    const auto result = run_program(TARVEL_MANAGER_EXE, {"--self-test-ui", report.string()},
                                    {"QT_QPA_PLATFORM=offscreen"});
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_NE(result.err.find("The self-test report cannot be written to " + report.string()),
              std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("Name a file in a folder you may write to."), std::string::npos);
}

}  // namespace
}  // namespace tarvel::test
