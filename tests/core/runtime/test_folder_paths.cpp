/*
 * Checks path normalisation and the overlap test built on whole path components, using a real
 * folder tree with a symbolic link and HOME pointed at it.
 */
#include "core/runtime/folder_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/error.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using test::refusal;
using test::ScopedEnv;

const std::string NOT_ABSOLUTE = "Choose an absolute local path or a UNC network path.";

TEST(FolderPaths, NormalisedPathsCompareComponentByComponent) {
    test::TempDir dir;
    // Resolved first because normalized follows links; a temporary folder that itself lies behind
    // a link would otherwise fail the comparisons.
    const fs::path base = fs::canonical(dir.path());
    fs::create_directories(base / "real" / "in");
    fs::create_directory_symlink(base / "real", base / "link");
    ScopedEnv home("HOME", base.string());

    EXPECT_EQ(normalized(base / "a" / "." / "b" / ".." / "c" / ""), base / "a" / "c");
    EXPECT_EQ(normalized(base / "link" / "in"), base / "real" / "in");
    EXPECT_EQ(normalized("~/up"), base / "up");
    EXPECT_EQ(normalized("/"), fs::path("/"));
    EXPECT_TRUE(overlaps(base / "link", base / "real" / "in"));
    EXPECT_TRUE(overlaps("/", base));
    // As text "data" is a prefix of "data2", but as components they differ, so the folders do not
    // overlap.
    EXPECT_FALSE(overlaps(base / "data", base / "data2"));
    EXPECT_FALSE(overlaps(base / "Data", base / "data"));
    // A backslash is refused even in a path that starts with a slash, as in "/srv\in".
    for (const char* bad : {"", "data/in", "C:\\x", "C:/x", "\\\\server\\share\\in", "/srv\\in"}) {
        EXPECT_EQ(refusal([&] { normalized(bad); }), NOT_ABSOLUTE) << bad;
    }
}

}  // namespace
}  // namespace tarvel::core
