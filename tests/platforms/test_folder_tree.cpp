#include "platforms/base/folder_tree.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tarvel::platform
