/*
 * Runs the path rules against tables and single cases and compares each result with what the
 * running system should give. absolute_path takes a text and yields a path or nothing, while
 * path_within gets two paths that utf8_path has already converted, so the tables stay plain UTF-8
 * text. WINDOWS selects the expected column or the branch to check. The tests about the home
 * folder replace HOME and USERPROFILE for their own duration, so the account that runs them has no
 * influence.
 */
#include "platforms/base/path_rules.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/path_text.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

// Each case holds what each system answers; the test checks the column of the system
// it runs on, so one table covers both.
#ifdef _WIN32
constexpr bool WINDOWS = true;
#else
constexpr bool WINDOWS = false;
#endif

struct Absolute {
    const char* text;
    bool on_linux;
    bool on_windows;
};

TEST(PathRules, AbsolutePathsAreThoseTheSystemWrites) {
    // A drive letter alone is not enough: "C:Scans" depends on the drive's current folder,
    // "C:\Brovik\Scans" does not. A network path needs both server and share, so "\\server\" is
    // refused. "//server/share" passes on both systems, as a rooted path on Linux and as a share
    // on Windows.
    const Absolute cases[] = {
        {"/srv/Brovik", true, false},
        {"/", true, false},
        {"/srv\\in", false, false},
        {"C:\\Brovik\\Scans", false, true},
        {"c:/Brovik/Scans", false, true},
        {"D:\\", false, true},
        {"C:", false, false},
        {"C:Scans", false, false},
        {"\\\\server\\share\\Scans", false, true},
        {"//server/share", true, true},
        {"\\\\server", false, false},
        {"\\\\server\\", false, false},
        {"\\\\?\\C:\\Scans", false, false},
        {"\\\\.\\pipe\\x", false, false},
        {"Scans", false, false},
        {"data/in", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        const bool expected = WINDOWS ? c.on_windows : c.on_linux;
        EXPECT_EQ(absolute_path(c.text).has_value(), expected) << c.text;
    }
}

TEST(PathRules, NonAsciiPathsStayTheirText) {
    // The bytes are UTF-8, and the last component is a single three-byte character. A conversion
    // through a narrow code page would change them, so both the whole path and its file name are
    // compared byte for byte.
    const std::string text =
        WINDOWS ? "C:\\Scans \xC3\xA4\\\xE6\x96\x87" : "/srv/Scans \xC3\xA4/\xE6\x96\x87";
    const auto path = absolute_path(text);
    ASSERT_TRUE(path.has_value());
    EXPECT_EQ(path_text(*path), text);
    EXPECT_EQ(path_text(path->filename()), "\xE6\x96\x87");
}

TEST(PathRules, HomeFolderIsExpandedOnLinuxOnly) {
    test::TempDir dir;
    test::ScopedEnv home("HOME", path_text(dir.path()));
    // Both variables name the folder, so the expectation on home_folder() holds whichever of them
    // it reads.
    test::ScopedEnv profile("USERPROFILE", path_text(dir.path()));
    const auto up = absolute_path("~/up");
    if (WINDOWS) {
        EXPECT_FALSE(up.has_value());
    } else {
        ASSERT_TRUE(up.has_value());
        EXPECT_EQ(*up, dir.path() / "up");
    }
    EXPECT_EQ(home_folder(), std::optional<fs::path>(dir.path()));
}

// A home folder that is unset or relative gives none, never a relative folder.
TEST(PathRules, NoHomeFolderWithoutAnAbsoluteOne) {
    for (const std::optional<std::string>& value :
         {std::optional<std::string>(), std::optional<std::string>("relative/home")}) {
        test::ScopedEnv home("HOME", value);
        test::ScopedEnv profile("USERPROFILE", value);
        EXPECT_EQ(home_folder(), std::nullopt) << value.value_or("unset");
        // "~/up" needs the home folder, so without a usable one it yields no path at all.
        if (!WINDOWS) {
            EXPECT_FALSE(absolute_path("~/up").has_value());
        }
    }
}

struct Within {
    const char* inner;
    const char* outer;
    bool on_linux;
    bool on_windows;
};

TEST(PathRules, WithinComparesComponentsAsTheSystemComparesNames) {
    // Components are compared whole: "/data2" begins with the text "/data" but does not lie in it.
    // A folder counts as within itself. On Windows neither letter case nor the kind of slash makes
    // a difference.
    const Within cases[] = {
        {"/data/in", "/data", true, true},
        {"/data", "/data", true, true},
        {"/data2", "/data", false, false},
        {"/data", "/data/in", false, false},
        {"/Data/in", "/data", false, true},
        {"C:\\Brovik\\Scans", "c:\\brovik", false, true},
        {"C:/Brovik/Scans", "C:\\Brovik", false, true},
        {"D:\\Brovik", "C:\\Brovik", false, false},
        {"\\\\Server\\Share\\in", "\\\\server\\share", false, true},
        {"\\\\server\\share2", "\\\\server\\share", false, false},
        {"/srv/\xC3\x84rger/x", "/srv/\xC3\x84rger", true, true},
    };
    for (const auto& c : cases) {
        const bool expected = WINDOWS ? c.on_windows : c.on_linux;
        EXPECT_EQ(path_within(utf8_path(c.inner), utf8_path(c.outer)), expected)
            << c.inner << " within " << c.outer;
    }
}

}  // namespace
}  // namespace tarvel::platform
