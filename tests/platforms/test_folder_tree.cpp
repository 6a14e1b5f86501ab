#include "platforms/base/folder_tree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/path_text.hpp"
#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/process.hpp"
#include "platforms/same_listing.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using test::write_file;

std::vector<std::string> listed_paths(const FolderTree& tree) {
    std::vector<std::string> paths;
    for (const auto& file : tree.files) {
        paths.push_back(path_text(tree.path_of(file)));
    }
    return paths;
}

// The same rules through std::filesystem, whose walk meets the entries in the same
// order: a folder's files come where the folder is met.
std::vector<std::string> reference_walk(const fs::path& root) {
    std::vector<std::string> paths;
    fs::recursive_directory_iterator it(root);
    for (const fs::recursive_directory_iterator end; it != end; ++it) {
        const bool is_link = it->is_symlink();
        if (path_text(it->path().filename()).starts_with('.')) {
            if (!is_link && it->is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (!is_link && it->is_regular_file()) {
            paths.push_back(path_text(it->path()));
        }
    }
    return paths;
}

class FolderTreeTest : public testing::Test {
  protected:
    test::TempDir dir;
    fs::path root = dir / "Scans";
    // Empty where links can be made; else the tree holds none, for this reason.
    const std::string no_links = test::links_missing_reason();
    // The links and the named pipe the tree holds: counted, never listed.
    std::size_t specials = 0;

    void SetUp() override {
        for (const auto* name : {"a.pdf", "b.txt", "sub/c.pdf", "sub/deeper/d.pdf",
                                 "sub/.hidden.pdf", ".cache/e.pdf", "other/f.pdf", "other/g.pdf"}) {
            write_file(root / utf8_path(name), name);
        }
        write_file(dir / "outside" / "secret.pdf", "secret");
        if (no_links.empty()) {
            test::create_link(dir / "outside" / "secret.pdf", root / "link.pdf");
            test::create_link(dir / "outside", root / "linked");
            test::create_link(dir / "nowhere", root / "dangling.pdf");
            specials += 3;
        }
        specials += test::make_fifo(root / "pipe.pdf") ? 1 : 0;
    }
    void TearDown() override {
        if (!no_links.empty() && !HasFailure()) {
            GTEST_SKIP() << no_links << "; the tree held no links";
        }
    }
};

TEST_F(FolderTreeTest, ListsFilesDepthFirstLeavingOutHiddenNamesLinksAndSpecialFiles) {
    const FolderTree tree = list_folder_tree(root);

    EXPECT_FALSE(tree.error) << tree.error.message();
    EXPECT_EQ(listed_paths(tree), reference_walk(root));
    std::vector<std::string> relative;
    for (const auto& path : listed_paths(tree)) {
        relative.push_back(path_text(utf8_path(path).lexically_relative(root).generic_u8string()));
    }
    std::sort(relative.begin(), relative.end());
    EXPECT_EQ(relative, (std::vector<std::string>{"a.pdf", "b.txt", "other/f.pdf", "other/g.pdf",
                                                  "sub/c.pdf", "sub/deeper/d.pdf"}));
    EXPECT_EQ(tree.folders.front().path, root);
}

// To the 100 ns that the finest clock of a file system keeps (std::filesystem keeps
// whole seconds on Windows: the times go through the platform's own calls).
TEST_F(FolderTreeTest, TimesAreTheFilesLastWriteTimesToTheFinestStep) {
    const auto written = std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 14} +
                         std::chrono::nanoseconds(123456700);
    const std::int64_t expected =
        std::chrono::duration_cast<std::chrono::nanoseconds>(written.time_since_epoch()).count();
    set_file_times(root / "sub" / "c.pdf", expected);

    const FolderTree tree = list_folder_tree(root);

    const auto c = std::find_if(tree.files.begin(), tree.files.end(),
                                [&](const auto& file) { return tree.name_of(file) == "c.pdf"; });
    ASSERT_NE(c, tree.files.end());
    EXPECT_EQ(c->modified_ns, expected);
    for (const auto& file : tree.files) {
        EXPECT_EQ(file.modified_ns, file_status(tree.path_of(file))->modified_ns)
            << tree.name_of(file);
    }
}

TEST_F(FolderTreeTest, ARootGivenAsALinkIsFollowedAndNamesItsFoldersThroughTheLink) {
    if (!no_links.empty()) {
        GTEST_SKIP() << no_links;
    }
    const fs::path link = dir / "via-link";
    test::create_link(root, link);

    const FolderTree tree = list_folder_tree(link);

    EXPECT_FALSE(tree.error);
    EXPECT_EQ(tree.files.size(), 6u);
    for (const auto& folder : tree.folders) {
        EXPECT_TRUE(path_text(folder.path).starts_with(path_text(link))) << path_text(folder.path);
    }
}

// What the empty-folder cleanup reads: every entry counted where it lies, hidden names,
// links and special files included, and the folder each lies in.
TEST_F(FolderTreeTest, CountsEveryEntryOfEveryFolderHiddenOnesIncluded) {
    fs::create_directories(root / "empty" / "emptier");
    const FolderTree tree = list_folder_tree(root, false);

    std::map<std::string, std::pair<std::size_t, bool>> counts;
    for (const auto& folder : tree.folders) {
        const auto& parent = tree.folders[folder.parent].path;
        EXPECT_TRUE(folder.path == root || folder.path.parent_path() == parent)
            << path_text(folder.path);
        counts[path_text(folder.path.lexically_relative(root).generic_u8string())] = {
            folder.entries, folder.hidden};
    }
    // a.pdf b.txt sub other .cache empty, and link.pdf linked dangling.pdf pipe.pdf
    EXPECT_EQ(counts,
              (std::map<std::string, std::pair<std::size_t, bool>>{{".", {6 + specials, false}},
                                                                   {"sub", {3, false}},
                                                                   {"sub/deeper", {1, false}},
                                                                   {".cache", {1, true}},
                                                                   {"other", {2, false}},
                                                                   {"empty", {1, false}},
                                                                   {"empty/emptier", {0, false}}}));
    for (const auto& file : tree.files) {
        EXPECT_FALSE(file.modified_ns) << tree.name_of(file);
    }
    EXPECT_EQ(tree.files_before_error, tree.files.size());
}

// A folder that cannot be read is marked and passed; the walk goes on, and what was
// listed before it is told apart.
TEST_F(FolderTreeTest, AnUnreadableFolderIsMarkedAndTheWalkGoesOn) {
    if (!test::modes_close_folders()) {
        GTEST_SKIP() << "this system closes a folder by its access list, not by its modes";
    }
    if (running_as_administrator()) {
        GTEST_SKIP() << "root reads a folder of mode 0000";
    }
    fs::permissions(root / "other", fs::perms::none);
    const FolderTree tree = list_folder_tree(root);
    fs::permissions(root / "other", fs::perms::owner_all);

    EXPECT_EQ(tree.error, std::errc::permission_denied);
    const auto other = std::find_if(tree.folders.begin(), tree.folders.end(),
                                    [&](const auto& f) { return f.path == root / "other"; });
    ASSERT_NE(other, tree.folders.end());
    EXPECT_TRUE(other->unread);
    EXPECT_LE(tree.files_before_error, tree.files.size());
    std::vector<std::string> names;
    for (const auto& file : tree.files) {
        names.emplace_back(tree.name_of(file));
    }
    EXPECT_EQ(std::count(names.begin(), names.end(), "f.pdf"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "d.pdf"), 1);
}

// The error is returned in the tree, not thrown.
TEST(FolderTree, AMissingRootIsAnErrorWithNothingListed) {
    test::TempDir dir;
    const FolderTree tree = list_folder_tree(dir / "missing");

    EXPECT_EQ(tree.error, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(tree.files.empty());
}

// Everything a listing tells, as text, to tell two listings apart.
std::string listing_text(const FolderTree& tree) {
    std::ostringstream text;
    for (const auto& folder : tree.folders) {
        text << path_text(folder.path) << ' ' << folder.parent << ' ' << folder.entries << ' '
             << folder.hidden << folder.unread << '\n';
    }
    for (const auto& file : tree.files) {
        text << path_text(tree.path_of(file)) << ' ' << file.modified_ns.value_or(-1) << '\n';
    }
    text << tree.error << ' ' << tree.files_before_error;
    return text.str();
}

// Wine's notices of a whole tree come late or not at all for changes made soon after a
// listing (measured with Wine 8: a folder made in a subfolder went untold in one of three
// runs in a new prefix and in every run in a used one; the changes inside a folder moved
// within the tree are never told), so the tests of what the tracker tells after each
// change run on Windows and Linux, not under Wine.
constexpr const char* WINE_MISSES_PROMPT_NOTICES =
    "Wine's notices of a whole tree miss changes made soon after a listing (measured: a "
    "folder made in a subfolder went untold)";

// Linux tells of a change before the call that made it returns; Wine's server hands
// ReadDirectoryChangesW its notices a moment later. There the tracker is asked again,
// for up to five seconds, until what it tells has caught up with the change.
int notice_tries() {
    return test::under_wine() ? 500 : 1;
}

void wait_for_notices() {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

FolderTree caught_up_listing(FolderTreeTracker& tracker, const fs::path& root) {
    for (int tries = 1; tries < notice_tries(); ++tries) {
        FolderTree tracked = tracker.list(root);
        if (listing_text(tracked) == listing_text(list_folder_tree(root))) {
            return tracked;
        }
        wait_for_notices();
    }
    return tracker.list(root);
}

// Whether the tracker tells of a change below the root.
bool tells_a_change(FolderTreeTracker& tracker, const fs::path& root) {
    for (int tries = 1; tries < notice_tries() && tracker.unchanged(root); ++tries) {
        wait_for_notices();
    }
    return !tracker.unchanged(root);
}

// Whether the tracker, once it has listed the root, holds it unchanged.
bool settles(FolderTreeTracker& tracker, const fs::path& root) {
    for (int tries = 1; tries < notice_tries() && !tracker.unchanged(root); ++tries) {
        wait_for_notices();
        tracker.list(root);
    }
    return tracker.unchanged(root);
}

// A random tree is changed between listings as people and programs change upload
// folders: files added, grown, touched, renamed, moved and removed, folders made, moved
// and removed, hidden names and links among them. After every round of changes the
// tracked listing, which reads again only what changed, is exactly the full listing.
TEST(FolderTreeTracker, EveryListingIsTheFullListingOfTheTreeAsItChanges) {
    if (test::under_wine()) {
        GTEST_SKIP() << WINE_MISSES_PROMPT_NOTICES;
    }
    test::TempDir dir;
    const fs::path root = dir / "Scans";
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t count) {
        return std::uniform_int_distribution<std::size_t>(0, count - 1)(random);
    };
    int serial = 0;
    const auto new_name = [&](const char* stem) {
        const bool hidden = pick(10) == 0;
        return (hidden ? "." : "") + std::string(stem) + std::to_string(++serial) + ".pdf";
    };
    const auto folders_below = [&] {
        std::vector<fs::path> folders{root};
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_directory() && !entry.is_symlink()) {
                folders.push_back(entry.path());
            }
        }
        return folders;
    };
    const auto files_below = [&] {
        std::vector<fs::path> files;
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            if (entry.is_regular_file() && !entry.is_symlink()) {
                files.push_back(entry.path());
            }
        }
        return files;
    };
    fs::create_directories(root);
    for (int i = 0; i < 60; ++i) {
        const auto folders = folders_below();
        if (pick(4) == 0) {
            fs::create_directory(folders[pick(folders.size())] / new_name("dir"));
        } else {
            write_file(folders[pick(folders.size())] / new_name("doc"), "x");
        }
    }

    FolderTreeTracker tracker;
    expect_same_listing(tracker.list(root), list_folder_tree(root));
    for (int round = 0; round < 80; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const int changes = static_cast<int>(pick(12));
        for (int change = 0; change < changes; ++change) {
            const auto folders = folders_below();
            const auto files = files_below();
            const fs::path folder = folders[pick(folders.size())];
            std::error_code ignored;
            switch (pick(files.empty() ? 2 : 9)) {
                case 0:
                    write_file(folder / new_name("doc"), std::string(pick(100), 'n'));
                    break;
                case 1:
                    fs::create_directory(folder / new_name("dir"), ignored);
                    break;
                case 2: {
                    std::ofstream(files[pick(files.size())], std::ios::app) << "grown";
                    break;
                }
                case 3:
                    fs::last_write_time(
                        files[pick(files.size())],
                        fs::file_time_type::clock::now() - std::chrono::seconds(pick(100000)));
                    break;
                case 4: {
                    const fs::path file = files[pick(files.size())];
                    fs::rename(file, file.parent_path() / new_name("renamed"), ignored);
                    break;
                }
                case 5:
                    fs::rename(files[pick(files.size())], folder / new_name("moved"), ignored);
                    break;
                case 6:
                    fs::remove(files[pick(files.size())], ignored);
                    break;
                case 7:
                    if (folder != root) {
                        if (pick(2) == 0) {
                            fs::remove_all(folder, ignored);
                        } else {
                            const fs::path to = folders[pick(folders.size())] / new_name("mdir");
                            fs::rename(folder, to, ignored);  // refused into itself
                        }
                    }
                    break;
                default:
                    fs::create_symlink(files[pick(files.size())], folder / new_name("link"),
                                       ignored);
                    break;
            }
        }
        expect_same_listing(caught_up_listing(tracker, root), list_folder_tree(root));
        if (HasFailure()) {
            return;
        }
    }
}

// Listings of several roots share one tracker, and a root that goes and comes back is
// read afresh.
TEST(FolderTreeTracker, RootsAreTrackedApartAndARemovedRootIsReadAfresh) {
    if (test::under_wine()) {
        GTEST_SKIP() << WINE_MISSES_PROMPT_NOTICES;
    }
    test::TempDir dir;
    write_file(dir / "A" / "a.pdf", "a");
    write_file(dir / "B" / "sub" / "b.pdf", "b");
    FolderTreeTracker tracker;
    expect_same_listing(tracker.list(dir / "A"), list_folder_tree(dir / "A"));
    expect_same_listing(tracker.list(dir / "B"), list_folder_tree(dir / "B"));
    write_file(dir / "B" / "sub" / "c.pdf", "c");
    expect_same_listing(tracker.list(dir / "A"), list_folder_tree(dir / "A"));
    expect_same_listing(caught_up_listing(tracker, dir / "B"), list_folder_tree(dir / "B"));

    fs::remove_all(dir / "B");
    expect_same_listing(tracker.list(dir / "B"), list_folder_tree(dir / "B"));
    write_file(dir / "B" / "sub" / "d.pdf", "d");
    expect_same_listing(caught_up_listing(tracker, dir / "B"), list_folder_tree(dir / "B"));
    EXPECT_EQ(tracker.list(dir / "B").files.size(), 1u);
}

// A folder put in the place of another under its name holds nothing of the one before,
// at any depth; names that sort between a folder and the folders below it ("a b" before
// "a/sub") change nothing about that.
TEST(FolderTreeTracker, AFolderPutInPlaceOfAnotherIsReadAfreshAtEveryDepth) {
    test::TempDir dir;
    const fs::path root = dir / "Scans";
    write_file(root / "a" / "sub" / "old.pdf", "old");
    write_file(root / "a b" / "x.pdf", "x");
    write_file(root / "a-c" / "y.pdf", "y");
    FolderTreeTracker tracker;
    expect_same_listing(tracker.list(root), list_folder_tree(root));

    write_file(dir / "other" / "sub" / "new.pdf", "new");
    fs::rename(root / "a", dir / "gone");
    fs::rename(dir / "other", root / "a");

    expect_same_listing(caught_up_listing(tracker, root), list_folder_tree(root));
}

// More changes between two listings than the system's buffer of notices holds (Windows
// then answers ERROR_NOTIFY_ENUM_DIR) have every folder read again.
TEST(FolderTreeTracker, AFloodOfChangesBetweenListingsIsListedWhole) {
    test::TempDir dir;
    const fs::path root = dir / "Scans";
    write_file(root / "old" / "a.pdf", "a");
    FolderTreeTracker tracker;
    tracker.list(root);
    for (int i = 0; i < 3000; ++i) {
        write_file(root / "flood" / ("scan-with-a-long-name-" + std::to_string(i) + ".pdf"), "");
    }
    fs::remove(root / "old" / "a.pdf");

    expect_same_listing(caught_up_listing(tracker, root), list_folder_tree(root));
    EXPECT_TRUE(settles(tracker, root));
}

// Each change below the root, at any depth, tells the next question that a listing has
// something to read; the listing after it settles the root again.
TEST(FolderTreeTracker, UnchangedHoldsUntilSomethingBelowTheRootChanges) {
    if (test::under_wine()) {
        GTEST_SKIP() << WINE_MISSES_PROMPT_NOTICES;
    }
    test::TempDir dir;
    const fs::path root = dir / "Scans";
    write_file(root / "a" / "b" / "old.pdf", "old");
    fs::create_directories(root / "c");
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    const std::vector<Change> changes{
        {"a file added deep down", [&] { write_file(root / "a" / "b" / "new.pdf", "n"); }},
        {"a file written",
         [&] { std::ofstream(root / "a" / "b" / "old.pdf", std::ios::app) << "x"; }},
        {"a file's time set back",
         [&] {
             fs::last_write_time(root / "a" / "b" / "old.pdf",
                                 fs::file_time_type::clock::now() - std::chrono::hours(3));
         }},
        {"a folder made", [&] { fs::create_directory(root / "c" / "d"); }},
        {"a file removed", [&] { fs::remove(root / "a" / "b" / "new.pdf"); }},
        {"the root replaced",
         [&] {
             fs::rename(root, dir / "Scans-old");
             fs::create_directories(root / "a" / "b");
         }},
    };
    FolderTreeTracker tracker;
    EXPECT_FALSE(tracker.unchanged(root)) << "never listed";
    tracker.list(root);
    EXPECT_TRUE(tracker.unchanged(root));
    EXPECT_TRUE(tracker.unchanged(root)) << "asking changes nothing";
    for (const auto& change : changes) {
        change.make();
        EXPECT_TRUE(tells_a_change(tracker, root)) << change.what;
        expect_same_listing(tracker.list(root), list_folder_tree(root));
        EXPECT_TRUE(settles(tracker, root)) << "after the listing that follows " << change.what;
    }
    tracker.forget();
    EXPECT_FALSE(tracker.unchanged(root)) << "forgotten";
}

}  // namespace
}  // namespace tarvel::platform
