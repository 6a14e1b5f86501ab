#pragma once
// A second process that takes a hold on something (a lock, an open file), reports
// when it has it, and keeps it until the test lets it go or kills it.
#include <fcntl.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <stdexcept>

#include "support/child_process.hpp"

namespace tarvel::test {

class HoldingChild {
  public:
    // The body takes its hold, calls hold() and returns 0; hold() returns once the
    // test releases the child.
    explicit HoldingChild(const std::function<int(const std::function<void()>& hold)>& body) {
        int ready[2];
        int release[2];
        if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe failed");
        }
        child_ = std::make_unique<ChildProcess>([&] {
            ::close(ready[0]);
            ::close(release[1]);
            return body([&] {
                const char signal = 'r';
                (void)!::write(ready[1], &signal, 1);
                char ignored = 0;
                (void)!::read(release[0], &ignored, 1);
            });
        });
        ::close(ready[1]);
        ::close(release[0]);
        release_ = release[1];
        char signal = 0;
        const bool holding = ::read(ready[0], &signal, 1) == 1;
        ::close(ready[0]);
        if (!holding) {
            ::close(release_);
            throw std::runtime_error("the child could not take its hold, exit code " +
                                     std::to_string(child_->wait()));
        }
    }
    ~HoldingChild() { release(); }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;

    // Lets the child return from hold() and waits for its exit code.
    int release() {
        if (release_ >= 0) {
            ::close(release_);
            release_ = -1;
        }
        return child_->wait();
    }
    void kill() {
        child_->kill_hard();
        release();
    }

  private:
    std::unique_ptr<ChildProcess> child_;
    int release_ = -1;
};

}  // namespace tarvel::test
