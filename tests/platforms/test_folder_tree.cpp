#include "platforms/base/folder_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/fuse_mount.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using test::write_file;

std::vector<std::string> listed_paths(const FolderTree& tree) {
    std::vector<std::string> paths;
    for (const auto& file : tree.files) {
        paths.push_back(tree.path_of(file).string());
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
        if (it->path().filename().string().starts_with('.')) {
            if (!is_link && it->is_directory()) {
                it.disable_recursion_pending();
            }
            continue;
        }
        if (!is_link && it->is_regular_file()) {
            paths.push_back(it->path().string());
        }
    }
    return paths;
}

class FolderTreeTest : public testing::Test {
  protected:
    test::TempDir dir;
    fs::path root = dir / "Scans";

    void SetUp() override {
        for (const auto* name : {"a.pdf", "b.txt", "sub/c.pdf", "sub/deeper/d.pdf",
                                 "sub/.hidden.pdf", ".cache/e.pdf", "other/f.pdf", "other/g.pdf"}) {
            write_file(root / name, name);
        }
        write_file(dir / "outside" / "secret.pdf", "secret");
        fs::create_symlink(dir / "outside" / "secret.pdf", root / "link.pdf");
        fs::create_directory_symlink(dir / "outside", root / "linked");
        fs::create_symlink(dir / "nowhere", root / "dangling.pdf");
        ASSERT_EQ(::mkfifo((root / "pipe.pdf").c_str(), 0600), 0);
    }
};

TEST_F(FolderTreeTest, ListsFilesDepthFirstLeavingOutHiddenNamesLinksAndSpecialFiles) {
    const FolderTree tree = list_folder_tree(root);

    EXPECT_FALSE(tree.error) << tree.error.message();
    EXPECT_EQ(listed_paths(tree), reference_walk(root));
    std::vector<std::string> relative;
    for (const auto& path : listed_paths(tree)) {
        relative.push_back(fs::path(path).lexically_relative(root).string());
    }
    std::sort(relative.begin(), relative.end());
    EXPECT_EQ(relative, (std::vector<std::string>{"a.pdf", "b.txt", "other/f.pdf", "other/g.pdf",
                                                  "sub/c.pdf", "sub/deeper/d.pdf"}));
    EXPECT_EQ(tree.folders.front().path, root);
}

TEST_F(FolderTreeTest, TimesAreTheFilesLastWriteTimesToTheNanosecond) {
    const auto written = std::chrono::file_clock::from_sys(
        std::chrono::sys_days{std::chrono::year{2024} / std::chrono::May / 14} +
        std::chrono::nanoseconds(123456789));
    fs::last_write_time(root / "sub" / "c.pdf", written);
    const auto expected = std::chrono::duration_cast<std::chrono::nanoseconds>(
                              std::chrono::file_clock::to_sys(written).time_since_epoch())
                              .count();

    const FolderTree tree = list_folder_tree(root);

    const auto c = std::find_if(tree.files.begin(), tree.files.end(),
                                [&](const auto& file) { return tree.name_of(file) == "c.pdf"; });
    ASSERT_NE(c, tree.files.end());
    EXPECT_EQ(c->modified_ns, expected);
    for (const auto& file : tree.files) {
        const auto actual = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::chrono::file_clock::to_sys(fs::last_write_time(tree.path_of(file)))
                .time_since_epoch());
        EXPECT_EQ(file.modified_ns, actual.count()) << tree.name_of(file);
    }
}

TEST_F(FolderTreeTest, ARootGivenAsALinkIsFollowedAndNamesItsFoldersThroughTheLink) {
    const fs::path link = dir / "via-link";
    fs::create_directory_symlink(root, link);

    const FolderTree tree = list_folder_tree(link);

    EXPECT_FALSE(tree.error);
    EXPECT_EQ(tree.files.size(), 6u);
    for (const auto& folder : tree.folders) {
        EXPECT_TRUE(folder.path.string().starts_with(link.string())) << folder.path;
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
        EXPECT_TRUE(folder.path == root || folder.path.parent_path() == parent) << folder.path;
        counts[folder.path.lexically_relative(root).string()] = {folder.entries, folder.hidden};
    }
    // a.pdf b.txt sub other .cache link.pdf linked dangling.pdf pipe.pdf empty
    EXPECT_EQ(counts,
              (std::map<std::string, std::pair<std::size_t, bool>>{{".", {10, false}},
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
    if (::geteuid() == 0) {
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

TEST(FolderTree, AMissingRootIsAnErrorWithNothingListed) {
    test::TempDir dir;
    const FolderTree tree = list_folder_tree(dir / "missing");

    EXPECT_EQ(tree.error, std::errc::no_such_file_or_directory);
    EXPECT_TRUE(tree.files.empty());
}

void expect_same_listing(const FolderTree& tracked, const FolderTree& full) {
    ASSERT_EQ(tracked.folders.size(), full.folders.size());
    for (std::size_t i = 0; i < full.folders.size(); ++i) {
        const auto& a = tracked.folders[i];
        const auto& b = full.folders[i];
        EXPECT_EQ(a.path, b.path);
        EXPECT_EQ(a.parent, b.parent) << b.path;
        EXPECT_EQ(a.entries, b.entries) << b.path;
        EXPECT_EQ(a.hidden, b.hidden) << b.path;
        EXPECT_EQ(a.unread, b.unread) << b.path;
    }
    ASSERT_EQ(tracked.files.size(), full.files.size());
    for (std::size_t i = 0; i < full.files.size(); ++i) {
        EXPECT_EQ(tracked.path_of(tracked.files[i]), full.path_of(full.files[i]));
        EXPECT_EQ(tracked.files[i].modified_ns, full.files[i].modified_ns)
            << full.path_of(full.files[i]);
    }
    EXPECT_EQ(tracked.error, full.error);
    EXPECT_EQ(tracked.files_before_error, full.files_before_error);
}

// A random tree is changed between listings as people and programs change upload
// folders: files added, grown, touched, renamed, moved and removed, folders made, moved
// and removed, hidden names and links among them. After every round of changes the
// tracked listing, which reads again only what changed, is exactly the full listing.
TEST(FolderTreeTracker, EveryListingIsTheFullListingOfTheTreeAsItChanges) {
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
        expect_same_listing(tracker.list(root), list_folder_tree(root));
        if (HasFailure()) {
            return;
        }
    }
}

// Listings of several roots share one tracker, and a root that goes and comes back is
// read afresh.
TEST(FolderTreeTracker, RootsAreTrackedApartAndARemovedRootIsReadAfresh) {
    test::TempDir dir;
    write_file(dir / "A" / "a.pdf", "a");
    write_file(dir / "B" / "sub" / "b.pdf", "b");
    FolderTreeTracker tracker;
    expect_same_listing(tracker.list(dir / "A"), list_folder_tree(dir / "A"));
    expect_same_listing(tracker.list(dir / "B"), list_folder_tree(dir / "B"));
    write_file(dir / "B" / "sub" / "c.pdf", "c");
    expect_same_listing(tracker.list(dir / "A"), list_folder_tree(dir / "A"));
    expect_same_listing(tracker.list(dir / "B"), list_folder_tree(dir / "B"));

    fs::remove_all(dir / "B");
    expect_same_listing(tracker.list(dir / "B"), list_folder_tree(dir / "B"));
    write_file(dir / "B" / "sub" / "d.pdf", "d");
    expect_same_listing(tracker.list(dir / "B"), list_folder_tree(dir / "B"));
    EXPECT_EQ(tracker.list(dir / "B").files.size(), 1u);
}

// Each change below the root, at any depth, tells the next question that a listing has
// something to read; the listing after it settles the root again.
TEST(FolderTreeTracker, UnchangedHoldsUntilSomethingBelowTheRootChanges) {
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
        EXPECT_FALSE(tracker.unchanged(root)) << change.what;
        expect_same_listing(tracker.list(root), list_folder_tree(root));
        EXPECT_TRUE(tracker.unchanged(root)) << "after the listing that follows " << change.what;
    }
    tracker.forget();
    EXPECT_FALSE(tracker.unchanged(root)) << "forgotten";
}

// Without change notices (a FUSE mount of a folder changed only from outside it) a
// folder is read again when its time moved, or while that time was too recent to tell,
// and a file's time in a folder taken from before stays the time it had then.
TEST(FolderTreeTracker, FoldersWithoutNoticesAreReadAgainWhenTheirTimeMoves) {
    test::TempDir dir;
    const fs::path share = dir / "share";
    write_file(share / "a" / "old.pdf", "old");
    fs::create_directories(share / "b");
    const auto settle = [&](const fs::path& folder) {
        fs::last_write_time(folder, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    std::string why;
    const auto mount = test::FuseMount::mount(share, dir / "mounted", why);
    if (!mount) {
        GTEST_SKIP() << why;
    }
    const fs::path root = mount->path();
    FolderTreeTracker tracker;
    tracker.list(root);
    EXPECT_FALSE(tracker.unchanged(root)) << "folders changed a moment ago are read again";
    for (const auto& folder : {share, share / "a", share / "b"}) {
        settle(folder);
    }
    tracker.list(root);
    EXPECT_TRUE(tracker.unchanged(root));

    write_file(share / "b" / "new.pdf", "new");
    settle(share / "b");
    EXPECT_FALSE(tracker.unchanged(root)) << "a folder's time moved";
    expect_same_listing(tracker.list(root), list_folder_tree(root));
    EXPECT_TRUE(tracker.unchanged(root));

    const auto earlier = fs::file_time_type::clock::now() - std::chrono::hours(5);
    fs::last_write_time(share / "a" / "old.pdf", earlier);
    EXPECT_TRUE(tracker.unchanged(root)) << "a file's time is no change of its folder";
    const auto time_of_old = [](const FolderTree& tree) {
        for (const auto& file : tree.files) {
            if (tree.name_of(file) == "old.pdf") {
                return file.modified_ns;
            }
        }
        return std::optional<std::int64_t>();
    };
    EXPECT_NE(time_of_old(tracker.list(root)), time_of_old(list_folder_tree(root)));
    tracker.forget();
    expect_same_listing(tracker.list(root), list_folder_tree(root));
}

}  // namespace
}  // namespace tarvel::platform
