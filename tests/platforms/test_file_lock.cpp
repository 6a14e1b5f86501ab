/*
 * Checks that a FileLock shuts out a second taker within one process, follows its owner through a
 * move, and reports a file it cannot open as an error.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "common/error.hpp"
#include "platforms/base/file_lock.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

class FileLockTest : public ::testing::Test {
  protected:
    bool free_in_other_thread() const {
        bool acquired = false;
        // The lock taken here is a temporary that ends inside the thread, so a successful probe
        // leaves the file free again; join() makes the result safe to read.
        std::thread([&] { acquired = FileLock::try_acquire(path).has_value(); }).join();
        return acquired;
    }

    test::TempDir dir;
    std::filesystem::path path = dir / "user.ini.lock";
};

TEST_F(FileLockTest, ExcludesAnotherThreadOfTheSameProcess) {
    std::optional<FileLock> lock = FileLock::try_acquire(path);
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(free_in_other_thread());

    // Moving the lock keeps it held; only the last owner's end releases it.
    std::optional<FileLock> moved(std::move(*lock));
    // This destroys the moved-from object, which must not release the lock.
    lock.reset();
    EXPECT_FALSE(free_in_other_thread());
    moved.reset();
    EXPECT_TRUE(free_in_other_thread());
}

TEST_F(FileLockTest, AFileThatCannotBeOpenedIsAnOSError) {
    EXPECT_THROW(FileLock::try_acquire(dir / "missing" / "x.lock"), OSError);
}

}  // namespace
}  // namespace tarvel::platform
