/*
 * Follows real descriptors through destruction, moves, release and reset, asking the kernel
 * afterwards whether the number is still open. No other descriptor may be opened before that
 * check, since the kernel reuses the lowest free number.
 */
#include "platforms/linux/unique_fd.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>

namespace tarvel::platform {
namespace {

bool is_open(int fd) {
    // F_GETFD changes nothing and fails for a closed number.
    return ::fcntl(fd, F_GETFD) != -1;
}

int open_null() {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    return fd;
}

TEST(UniqueFdTest, ClosesItsDescriptorWhenItGoes) {
    const int fd = open_null();
    { const UniqueFd owner(fd); }
    EXPECT_FALSE(is_open(fd));
}

TEST(UniqueFdTest, AMoveHandsTheDescriptorOverAndClosesTheOneReplaced) {
    const int first = open_null();
    const int second = open_null();
    UniqueFd a(first);
    UniqueFd b(second);
    // The target already owns a descriptor, which would leak if the assignment merely overwrote
    // it.
    b = std::move(a);
    EXPECT_FALSE(is_open(second));
    EXPECT_EQ(b.get(), first);
    EXPECT_FALSE(a);

    UniqueFd c(std::move(b));
    EXPECT_EQ(c.get(), first);
    EXPECT_FALSE(b);
    EXPECT_TRUE(is_open(first));
}

TEST(UniqueFdTest, ReleaseLeavesTheDescriptorOpenForTheCaller) {
    UniqueFd owner(open_null());
    // From here on the test has to close it.
    const int fd = owner.release();
    EXPECT_FALSE(owner);
    EXPECT_TRUE(is_open(fd));
    ::close(fd);
}

TEST(UniqueFdTest, ResetClosesTheOldDescriptor) {
    const int fd = open_null();
    UniqueFd owner(fd);
    owner.reset();
    EXPECT_FALSE(is_open(fd));
    EXPECT_FALSE(owner);
}

}  // namespace
}  // namespace tarvel::platform
