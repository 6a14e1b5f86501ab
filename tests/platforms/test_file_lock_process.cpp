// The lock between processes: a child holds it, or is killed while it holds it.
#include <gtest/gtest.h>

#include "platforms/base/file_lock.hpp"
#include "platforms/holding_child.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

using test::HoldingChild;

class FileLockProcessTest : public ::testing::Test {
  protected:
    test::TempDir dir;
    std::filesystem::path path = dir / "user.ini.lock";
};

TEST_F(FileLockProcessTest, ExcludesAnotherProcessUntilItLetsGo) {
    {
        // The constructor returns only after the child has called hold(), so the attempts below
        // cannot run before the child has its lock.
        HoldingChild holder([&](const auto& hold) {
            auto lock = FileLock::try_acquire(path);
            if (!lock) {
                // Returning before hold() closes the pipe unwritten, and the HoldingChild
                // constructor throws with exit code 3.
                return 3;
            }
            hold();
            return 0;
        });
        EXPECT_FALSE(FileLock::try_acquire(path).has_value());
        // release() waits for the child to exit, so its lock is gone before the next attempt.
        EXPECT_EQ(holder.release(), 0);
    }
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

TEST_F(FileLockProcessTest, ReleasedWhenTheHolderIsKilled) {
    HoldingChild holder([&](const auto& hold) {
        auto lock = FileLock::try_acquire(path);
        hold();
        return lock ? 0 : 3;
    });
    ASSERT_FALSE(FileLock::try_acquire(path).has_value());
    // The child is stopped inside hold(), so the lock must come free without its destructor
    // running.
    holder.kill();
    EXPECT_TRUE(FileLock::try_acquire(path).has_value());
}

}  // namespace
}  // namespace tarvel::platform
