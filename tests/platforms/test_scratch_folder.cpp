/*
 * Creates scratch folders and checks that they are distinct, empty, open to their owner only and
 * removed at the end of their scope. A second test points the temporary folder at a missing place
 * and expects an OSError.
 */
#include "platforms/base/scratch_folder.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"

#include "common/path_text.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(ScratchFolder, IsAFreshPrivateFolderGoneWithAllItHolds) {
    // Path and access text are copied out, because the folder no longer exists when they are
    // checked.
    fs::path kept;
    std::string access;
    {
        const ScratchFolder first("tarvel-scratch-test-");
        const ScratchFolder second("tarvel-scratch-test-");
        kept = first.path();
        EXPECT_NE(first.path(), second.path());
        EXPECT_EQ(first.path(), fs::temp_directory_path() / first.path().filename());
        EXPECT_TRUE(path_text(first.path().filename()).starts_with("tarvel-scratch-test-"));
        EXPECT_TRUE(fs::is_directory(first.path()));
        EXPECT_TRUE(fs::is_empty(first.path()));
        access = test::access_text(first.path());
        // A file in a subfolder makes the removal prove that it is recursive.
        test::write_file(first.path() / "deep" / "file.txt", "held");
    }
    EXPECT_FALSE(fs::exists(kept));
    if (test::under_wine()) {
        GTEST_SKIP() << "Wine keeps no access list given to CreateDirectoryW (it reads back its "
                        "default: "
                     << access << ")";
    }
    EXPECT_EQ(access, test::owner_only_access_text());
}

TEST(ScratchFolder, SaysWhyWhenNoneCanBeMade) {
    const test::TempDir dir;
    // Linux takes the temporary folder from TMPDIR and Windows from TMP, so both are set.
    const test::ScopedEnv tmpdir("TMPDIR", path_text(dir / "missing"));
    const test::ScopedEnv tmp("TMP", path_text(dir / "missing"));
    EXPECT_THROW(ScratchFolder("tarvel-scratch-test-"), OSError);
}

}  // namespace
}  // namespace tarvel::platform
