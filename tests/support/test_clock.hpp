#pragma once
// Times for tests that inject a clock instead of waiting for the real one.
#include <chrono>
#include <memory>
#include <mutex>

namespace tarvel::test {

// The moment given in the machine's local time zone, with its daylight saving rule.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                 int second);

// A clock that stands where the test puts it. With a step, every reading first moves it
// on by the step, as a real clock moves between two readings. Copies share one time, so
// the copy handed to the code under test follows what the test does with its own.
template <class SystemClock>
class BasicFakeClock {
  public:
    using time_point = typename SystemClock::time_point;
    using duration = typename SystemClock::duration;

    explicit BasicFakeClock(time_point start, duration step = duration::zero())
        : state_(std::make_shared<State>(start, step)) {}

    // A reading, as the code under test takes it.
    time_point operator()() const {
        std::lock_guard lock(state_->mutex);
        return state_->now += state_->step;
    }
    // Where the clock stands, without the step of a reading.
    time_point now() const {
        std::lock_guard lock(state_->mutex);
        return state_->now;
    }
    void set(time_point time) {
        std::lock_guard lock(state_->mutex);
        state_->now = time;
    }

  private:
    struct State {
        State(time_point start, duration step_by) : now(start), step(step_by) {}
        std::mutex mutex;
        time_point now;
        duration step;
    };
    std::shared_ptr<State> state_;
};

using FakeClock = BasicFakeClock<std::chrono::system_clock>;
using FakeMonotonicClock = BasicFakeClock<std::chrono::steady_clock>;

}  // namespace tarvel::test
