// The power-cut disk of `make powercut`: a cut keeps what was forced to disk, loses what
// sat in the page cache, boots again with its journal replayed, and leaves no mount or
// hold behind.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "support/loop_disk.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uintmax_t DISK_SIZE = 64ull * 1024 * 1024;

std::string text_of(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool mounted_at(const fs::path& folder) {
    return text_of("/proc/self/mounts").find(" " + folder.string() + " ") != std::string::npos;
}

class LoopDiskTest : public ::testing::Test {
  protected:
    void SetUp() override {
        try {
            disk_.emplace(dir_.path(), DISK_SIZE);
        } catch (const LoopDiskRefused& e) {
            GTEST_SKIP() << "no power-cut disk here: " << e.what();
        }
    }

    TempDir dir_;
    std::optional<LoopDisk> disk_;
};

TEST_F(LoopDiskTest, ACutKeepsSyncedFilesAndLosesUnsyncedOnes) {
    for (int cut = 1; cut <= 2; ++cut) {
        const CutProbe probe = disk_->probe_cut();
        EXPECT_TRUE(probe.synced_intact) << "cut " << cut;
        EXPECT_FALSE(probe.unsynced_intact) << "cut " << cut << ": the copy kept the page cache";
        EXPECT_LT(probe.fsck.exit_code, 4) << probe.fsck.output;
    }
    write_file(disk_->mount_point() / "after.txt", "still writable");
    EXPECT_EQ(read_file(disk_->mount_point() / "after.txt"), "still writable");
}

TEST_F(LoopDiskTest, TheDiskIsUnmountedAndReleasedAtTheEndOfItsScope) {
    const fs::path mount_point = disk_->mount_point();
    ASSERT_TRUE(mounted_at(mount_point));
    disk_->cut();
    disk_.reset();
    EXPECT_FALSE(mounted_at(mount_point));
    EXPECT_FALSE(fs::exists(dir_ / "disk.img"));
    EXPECT_FALSE(fs::exists(dir_ / "disk-after-cut.img"));
}

}  // namespace
}  // namespace tarvel::test
