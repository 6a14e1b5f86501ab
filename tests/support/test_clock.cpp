/*
 * Converts local calendar fields to a system clock moment, and keeps a settable clock whose reads
 * and writes lock one shared state.
 */
#include "support/test_clock.hpp"

#include <ctime>
#include <mutex>

namespace tarvel::test {

std::chrono::system_clock::time_point local_time(int year, int month, int day, int hour, int minute,
                                                 int second) {
    std::tm tm{};
    // tm counts years from 1900 and months from 0: March 2024 becomes 124 and 2.
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime decide whether daylight saving applies; 0 would put summer
    // times an hour off.
    tm.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

struct FakeClock::State {
    std::mutex mutex;
    time_point now;
    duration step;
};

FakeClock::FakeClock(time_point start, duration step) : state_(std::make_shared<State>()) {
    state_->now = start;
    state_->step = step;
}

FakeClock::time_point FakeClock::operator()() const {
    std::lock_guard lock(state_->mutex);
    return state_->now += state_->step;
}

FakeClock::time_point FakeClock::now() const {
    std::lock_guard lock(state_->mutex);
    return state_->now;
}

void FakeClock::set(time_point time) {
    std::lock_guard lock(state_->mutex);
    state_->now = time;
}

}  // namespace tarvel::test
