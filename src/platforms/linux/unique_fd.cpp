/*
 * Moves, replaces and closes the owned descriptor; -1 means none is held, so a moved-from object
 * has nothing to close.
 */
#include "platforms/linux/unique_fd.hpp"

#include <unistd.h>

#include <utility>

namespace tarvel::platform {

UniqueFd::UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        reset(other.release());
    }
    return *this;
}

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) {
        ::close(fd_);
    }
    fd_ = fd;
}

int UniqueFd::release() {
    return std::exchange(fd_, -1);
}

}  // namespace tarvel::platform
