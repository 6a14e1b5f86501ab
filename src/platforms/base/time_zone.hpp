#pragma once
// The machine's time zone, with its daylight saving rule.
#include <chrono>

#include "common/local_time.hpp"

namespace tarvel::platform {

// The moment as the machine's clock on the wall shows it. Throws OSError for a moment
// the system cannot convert.
LocalTime to_local(std::chrono::system_clock::time_point time);

// The moment a wall-clock time names. A time that the change to daylight saving time
// skips, or that its end repeats, is resolved as the system resolves it. Throws OSError
// for a time the system cannot convert.
std::chrono::system_clock::time_point from_local(LocalTime time);

}  // namespace tarvel::platform
