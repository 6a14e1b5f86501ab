/*
 * Tests normalized(), which turns a path into an absolute, link-free form, and overlaps(), which
 * tells whether two folders are the same or one lies inside the other. Expected answers differ by
 * system and are picked through WINDOWS. Where a path must be refused, refusal() runs the call and
 * its message is compared with NOT_ABSOLUTE.
 */
#include "core/runtime/folder_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using test::refusal;
using test::ScopedEnv;

const std::string NOT_ABSOLUTE = "Choose an absolute local path or a UNC network path.";

// Each case holds what each system answers; the test checks the column of the system
// it runs on.
#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

TEST(FolderPaths, NormalisedPathsCompareComponentByComponent) {
    test::TempDir dir;
    // The temporary folder may itself lie behind a link, and its canonical form keeps the expected
    // paths equal to the resolved ones.
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "data" / "in");
    const fs::path root = base.root_path();

    EXPECT_EQ(normalized(base / "a" / "." / "b" / ".." / "c" / ""), base / "a" / "c");
    EXPECT_EQ(normalized(root), root);
    EXPECT_TRUE(overlaps(root, base));
    EXPECT_TRUE(overlaps(base / "data" / "in", base / "data"));
    // "data" is a text prefix of "data2" but not its parent, so comparing plain strings would
    // report an overlap here.
    EXPECT_FALSE(overlaps(base / "data", base / "data2"));
    // Names compare as the system compares them: Windows ignores their case.
    EXPECT_EQ(overlaps(base / "Data", base / "data"), WINDOWS);
}

TEST(FolderPaths, OnlyPathsAbsoluteByTheSystemsRulesAreTaken) {
    struct Case {
        const char* path;
        bool linux_absolute;
        bool windows_absolute;
    };
    const Case cases[] = {
        {"", false, false},
        {"data/in", false, false},
        {"C:", false, false},
        {"C:data", false, false},
        {"C:\\x", false, true},
        {"C:/x", false, true},
        {"\\\\server\\share\\in", false, true},
        {"/srv\\in", false, false},
        {"/srv/in", true, false},
    };
    for (const Case& c : cases) {
        const bool absolute = WINDOWS ? c.windows_absolute : c.linux_absolute;
        // Only refusals are checked here, so "/srv/in" is skipped on Linux. The row "/srv\\in" is
        // refused there because of its backslash alone.
        if (!absolute) {
            EXPECT_EQ(refusal([&] { normalized(c.path); }), NOT_ABSOLUTE) << c.path;
        }
    }
}

TEST(FolderPaths, AHomeFolderStandsForTheTildeOnLinuxOnly) {
    test::TempDir dir;
    // Both home variables are set, so a refusal on Windows cannot be blamed on a missing home
    // folder.
    ScopedEnv home("HOME", path_text(dir.path()));
    ScopedEnv profile("USERPROFILE", path_text(dir.path()));
    if (WINDOWS) {
        EXPECT_EQ(refusal([&] { normalized("~/up"); }), NOT_ABSOLUTE);
    } else {
        EXPECT_EQ(normalized("~/up"), fs::canonical(dir.path()) / "up");
    }
}

TEST(FolderPaths, ALinkIsResolvedBeforePathsAreCompared) {
    if (const std::string reason = test::links_missing_reason(); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    test::TempDir dir;
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "real" / "in");
    test::create_link(base / "real", base / "link");
    EXPECT_EQ(normalized(base / "link" / "in"), base / "real" / "in");
    EXPECT_TRUE(overlaps(base / "link", base / "real" / "in"));
}

}  // namespace
}  // namespace tarvel::core
