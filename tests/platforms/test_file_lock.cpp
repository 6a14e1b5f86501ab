/*
 * Checks that a FileLock shuts out other processes and other threads until its last owner ends. A
 * HoldingChild takes the lock in a second process and reports before the test tries the same path;
 * threads probe it within one process. Failure to get a held lock is an empty optional, while a
 * file that cannot be opened is an exception.
 */
#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "common/error.hpp"
#include "platforms/base/file_lock.hpp"
#include "platforms/holding_child.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

using test::HoldingChild;

class FileLockTest : public ::testing::Test {
  protected:
    // The lock taken by the probe is a temporary that ends inside the thread, so probing leaves
    // the path free. The join comes before acquired is read.
    bool free_in_other_thread() const {
        bool acquired = false;
        std::thread([&] { acquired = FileLock::try_acquire(path).has_value(); }).join();
        return acquired;
    }

    test::TempDir dir;
    std::filesystem::path path = dir / "user.ini.lock";
};

TEST_F(FileLockTest, ExcludesAnotherProcessUntilItLetsGo) {
    {
        HoldingChild holder([&](const auto& hold) {
            auto lock = FileLock::try_acquire(path);
            if (!lock) {
                // Returning before hold() closes the ready pipe unwritten, which makes the
                // HoldingChild constructor throw with this exit code.
                return 3;
            }
            hold();
            return 0;
        });
        EXPECT_FALSE(FileLock::try_acquire(path).has_value());
        EXPECT_EQ(holder.release(), 0);
    }
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

TEST_F(FileLockTest, ReleasedWhenTheHolderIsKilled) {
    HoldingChild holder([&](const auto& hold) {
        auto lock = FileLock::try_acquire(path);
        hold();
        return lock ? 0 : 3;
    });
    ASSERT_FALSE(FileLock::try_acquire(path).has_value());
    // kill() also waits for the child, so its descriptors are closed before the next attempt.
    holder.kill();
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

TEST_F(FileLockTest, ExcludesAnotherThreadOfTheSameProcess) {
    std::optional<FileLock> lock = FileLock::try_acquire(path);
    ASSERT_TRUE(lock.has_value());
    EXPECT_FALSE(free_in_other_thread());

    // Moving the lock keeps it held; only the last owner's end releases it.
    std::optional<FileLock> moved(std::move(*lock));
    // Destroys the moved-from lock, which must not release what moved now owns.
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
