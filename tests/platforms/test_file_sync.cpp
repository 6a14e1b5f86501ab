/*
 * Checks the calls that force files and folders to storage, remove empty folders and carry access
 * from one file to another. Each test works in its own temporary folder and looks at both sides:
 * what must succeed, and what must throw OSError while leaving the contents as they were. Where
 * links cannot be made, the remaining checks still run and the test ends as skipped.
 */
#include "platforms/base/file_sync.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/error.hpp"
#include "platforms/base/folder_access.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

TEST(FileSync, ForcesFilesAndFoldersAndReportsFailuresAsOSError) {
    test::TempDir dir;
    test::write_file(dir / "a.txt", "content");
    test::write_file(dir / "sub" / "b.txt", "more");
    EXPECT_NO_THROW(sync_file(dir / "a.txt"));
    EXPECT_NO_THROW(sync_directory(dir.path()));
    // One call takes files and a folder together, from different levels of the tree.
    EXPECT_NO_THROW(sync_file_systems({dir / "a.txt", dir / "sub" / "b.txt", dir / "sub"}));
    EXPECT_THROW(sync_file(dir / "missing.txt"), OSError);
    // An existing path of the wrong kind is refused as well.
    EXPECT_THROW(sync_directory(dir / "a.txt"), OSError);
    EXPECT_THROW(sync_file_systems({dir / "a.txt", dir / "missing.txt"}), OSError);
    EXPECT_EQ(test::read_file(dir / "a.txt"), "content");
}

// A file that cannot be forced (gone, or a link) is reported after the others were
// forced, and nothing is changed.
TEST(FileSync, ForcesAGroupOfFilesAndReportsTheFirstThatFails) {
    test::TempDir dir;
    test::write_file(dir / "a.pdf", "a");
    test::write_file(dir / "b.pdf", "b");
    EXPECT_NO_THROW(sync_files({dir / "a.pdf", dir / "b.pdf"}));
    EXPECT_NO_THROW(sync_files({}));
    try {
        // The missing file stands between two good ones, so the error has to name the right entry
        // of the list, not just the first or last.
        sync_files({dir / "a.pdf", dir / "missing.pdf", dir / "b.pdf"});
        ADD_FAILURE() << "a missing file was forced";
    } catch (const OSError& e) {
        EXPECT_NE(std::string(e.what()).find("missing.pdf"), std::string::npos) << e.what();
    }
    const std::string no_links = test::links_missing_reason();
    if (no_links.empty()) {
        test::create_link(dir / "a.pdf", dir / "link.pdf");
        // The link leads to a file that was forced without trouble above, so the refusal is due to
        // the link itself.
        EXPECT_THROW(sync_files({dir / "link.pdf"}), OSError);
    }
    EXPECT_EQ(test::read_file(dir / "a.pdf"), "a");
    EXPECT_EQ(test::read_file(dir / "b.pdf"), "b");
    if (!no_links.empty()) {
        GTEST_SKIP() << no_links << "; the link case was left out";
    }
}

// Only an empty folder goes: a file, a link (also one to an empty folder) and a folder
// that holds anything stay as they were.
TEST(FileSync, RemovesOnlyAnEmptyFolder) {
    test::TempDir dir;
    fs::create_directories(dir / "outside-empty");
    fs::create_directories(dir / "empty");
    fs::create_directories(dir / "full" / "sub");
    test::write_file(dir / "empty.pdf", "");
    const std::string no_links = test::links_missing_reason();
    if (no_links.empty()) {
        test::create_link(dir / "outside-empty", dir / "link");
    }
    struct Case {
        const char* name;
        bool removed;
    };
    const Case cases[] = {{"empty", true},
                          {"full", false},
                          {"empty.pdf", false},
                          {"link", false},
                          {"missing", false}};
    // Without links the "link" case still runs and passes as a second missing name: the removal
    // throws and nothing exists before or after.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // symlink_status looks at the link itself, so a link that was removed would not be
        // mistaken for its surviving target.
        const bool existed = fs::exists(fs::symlink_status(dir / c.name));
        if (c.removed) {
            EXPECT_NO_THROW(remove_empty_directory(dir / c.name));
        } else {
            EXPECT_THROW(remove_empty_directory(dir / c.name), OSError);
        }
        // For "empty" this is true && false, so it must be gone; for "full" true && true, so it
        // must remain; for "missing" false && true, so nothing may have appeared.
        EXPECT_EQ(fs::exists(fs::symlink_status(dir / c.name)), existed && !c.removed);
    }
    EXPECT_TRUE(fs::is_directory(dir / "full" / "sub"));
    EXPECT_TRUE(fs::is_directory(dir / "outside-empty"));
    if (!no_links.empty()) {
        GTEST_SKIP() << no_links << "; the link case was left out";
    }
}

// A file that replaces another is open to the same accounts as the one it replaces.
TEST(FileSync, AReplacementTakesTheAccessOfTheFileItReplaces) {
    test::TempDir dir;
    test::write_file(dir / "settings.json", "{}");
    test::write_file(dir / "replacement.json", "{\"a\":1}");
    close_to_others(dir / "settings.json");
    // All modes without the owner's execute bit is 0777 less 0100, so 0677, which is meant to
    // differ from the closed file.
    fs::permissions(dir / "replacement.json", fs::perms::all & ~fs::perms::owner_exec,
                    fs::perm_options::replace);
    const std::string wanted = test::access_text(dir / "settings.json");
    // Taken before the copy, since afterwards the two should be equal; without a difference here
    // the comparison below would prove nothing.
    const bool distinct = test::access_text(dir / "replacement.json") != wanted;

    copy_mode_and_owner(dir / "settings.json", dir / "replacement.json");

    if (test::under_wine()) {
        GTEST_SKIP() << "Wine keeps no access list that SetNamedSecurityInfoW sets (it reads "
                        "back its default: "
                     << wanted << ")";
    }
    ASSERT_TRUE(distinct) << "both files had the access " << wanted << " before";
    EXPECT_EQ(test::access_text(dir / "replacement.json"), wanted);
    // Only the access is carried over; the replacement keeps its own content.
    EXPECT_EQ(test::read_file(dir / "replacement.json"), "{\"a\":1}");
    EXPECT_THROW(copy_mode_and_owner(dir / "missing.json", dir / "replacement.json"), OSError);
}

}  // namespace
}  // namespace tarvel::platform
