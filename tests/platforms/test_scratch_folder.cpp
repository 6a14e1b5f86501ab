/*
 * Checks that a ScratchFolder is a new, empty folder in the system's temporary directory that only
 * its owner can use, and that it goes with its content at the end of its scope. Where the
 * temporary directory is missing, the constructor has to throw.
 */
#include "platforms/base/scratch_folder.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(ScratchFolder, IsAFreshPrivateFolderGoneWithAllItHolds) {
    // Declared outside the block, so that the path can still be checked after both destructors
    // have run.
    fs::path kept;
    {
        const ScratchFolder first("tarvel-scratch-test-");
        // The same prefix is used twice; the rest of the name has to keep the two apart.
        const ScratchFolder second("tarvel-scratch-test-");
        kept = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_EQ(first.path().parent_path(), fs::temp_directory_path());
        EXPECT_TRUE(first.path().filename().string().starts_with("tarvel-scratch-test-"));
        EXPECT_TRUE(fs::is_directory(first.path()));
        EXPECT_TRUE(fs::is_empty(first.path()));
        EXPECT_EQ(fs::status(first.path()).permissions(), fs::perms::owner_all);
        test::write_file(first.path() / "deep" / "file.txt", "held");
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(ScratchFolder, SaysWhyWhenNoneCanBeMade) {
    const test::TempDir dir;
    // fs::temp_directory_path looks at TMPDIR first, so this takes the usual place away for the
    // length of the test.
    const test::ScopedEnv tmpdir("TMPDIR", (dir / "missing").string());
    EXPECT_THROW(ScratchFolder("tarvel-scratch-test-"), OSError);
}

}  // namespace
}  // namespace tarvel::platform
