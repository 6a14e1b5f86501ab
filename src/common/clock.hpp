#pragma once
// Where code reads the time. A component takes its clocks in its constructor, the
// system's by default; tests hand in clocks they set (tests/support/test_clock.hpp).
#include <chrono>
#include <functional>

namespace tarvel {

// The wall-clock time: for times that are published, stored or compared with the
// times of files.
using Clock = std::function<std::chrono::system_clock::time_point()>;
// The monotonic time: for intervals, which must not jump with the wall clock.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

}  // namespace tarvel
