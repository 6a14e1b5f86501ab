#pragma once
// Times for tests that inject a clock instead of waiting for the real one.
#include <chrono>
#include <memory>

namespace tarvel::test {

// The moment given in the machine's local time zone, with its daylight saving rule.
std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                 int second);

// A clock that stands where the test puts it. With a step, every reading first moves it
// on by the step, as a real clock moves between two readings. Copies share one time, so
// the copy handed to the code under test follows what the test does with its own.
class FakeClock {
  public:
    using time_point = std::chrono::system_clock::time_point;
    using duration = std::chrono::system_clock::duration;

    explicit FakeClock(time_point start, duration step = duration::zero());

    // A reading, as the code under test takes it.
    time_point operator()() const;
    // Where the clock stands, without the step of a reading.
    time_point now() const;
    void set(time_point time);

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace tarvel::test
