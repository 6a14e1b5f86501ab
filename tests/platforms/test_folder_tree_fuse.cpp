#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "platforms/base/folder_tree.hpp"
#include "platforms/same_listing.hpp"
#include "support/fuse_mount.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using test::write_file;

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
