/*
 * Sends real signals to the process and checks that a termination watch turns the chosen ones into
 * handler calls. The handler stores them in a list guarded by a mutex, which the tests poll
 * because delivery is asynchronous. What happens after a watch ends is tried in a child process,
 * since the signal then has to be fatal.
 */
#include "platforms/base/termination_watch.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "support/child_process.hpp"

namespace tarvel::platform {
namespace {

// The handler captures this object, so it must outlive the watch; the tests declare it first.
class Calls {
  public:
    TerminationWatch::Handler handler() {
        return [this](TerminationSignal signal) {
            std::lock_guard lock(mutex_);
            seen_.push_back(signal);
        };
    }
    std::vector<TerminationSignal> seen() const {
        // Copies under the lock, so callers can inspect the result while further signals arrive.
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<TerminationSignal> seen_;
};

TEST(TerminationWatch, SignalsFromAnyThreadBecomeHandlerCallsInsteadOfTheEnd) {
    Calls calls;
    {
        const TerminationWatch watch({TerminationSignal::STOP, TerminationSignal::INTERRUPT},
                                     calls.handler());
        test::signal_this_process(test::Signal::Terminate);
        std::thread([] { test::signal_this_process(test::Signal::Interrupt); }).join();
        // Waits inside the scope, because the watch must still exist when the signals are handled.
        ASSERT_TRUE(test::wait_until([&] { return calls.seen().size() == 2; }));
    }
    const auto seen = calls.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), TerminationSignal::STOP), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), TerminationSignal::INTERRUPT), 1);
}

TEST(TerminationWatch, OnlyItsSignalsAreTakenAndTheOldHandlingReturnsAtItsEnd) {
    // In a child: the signals end it once the watch is gone.
    test::ChildProcess child([] {
        Calls calls;
        {
            const TerminationWatch watch({TerminationSignal::STOP}, calls.handler());
            // With no new action given, sigaction only reads the current one; SIGINT was not
            // requested and must keep its default.
            struct sigaction interrupt {};
            ::sigaction(SIGINT, nullptr, &interrupt);
            if (interrupt.sa_handler != SIG_DFL) {
                return 10;
            }
            test::signal_this_process(test::Signal::Terminate);
            if (!test::wait_until([&] { return calls.seen().size() == 1; })) {
                return 11;
            }
        }
        test::signal_this_process(test::Signal::Terminate);
        // Reached only if the second signal failed to end the child; the codes 10 to 12 name the
        // failed step.
        return 12;
    });
    // Death by a signal is reported as its negated number, here -15.
    EXPECT_EQ(child.wait(), -SIGTERM);
}

TEST(TerminationWatch, OneWatchAtATime) {
    Calls calls;
    const TerminationWatch watch({TerminationSignal::STOP}, calls.handler());
    EXPECT_THROW(TerminationWatch({TerminationSignal::INTERRUPT}, calls.handler()), OSError);
}

}  // namespace
}  // namespace tarvel::platform
