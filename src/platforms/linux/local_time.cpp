#include "platforms/base/local_time.hpp"

#include <time.h>

#include <fmt/format.h>

#include "common/error.hpp"

namespace tarvel::platform {

LocalTime to_local(std::chrono::system_clock::time_point time) {
    // floor rounds towards the past, so the fraction is never negative: -0.25 s becomes -1 s plus
    // 0.75 s.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        throw OSError(fmt::format("The time {} has no local time on this machine", t));
    }
    // tm counts years from 1900 and months from 0: 124 and 1 mean February 2024.
    const std::chrono::local_days day{std::chrono::year{tm.tm_year + 1900} /
                                      std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)) /
                                      std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
    return day + std::chrono::hours(tm.tm_hour) + std::chrono::minutes(tm.tm_min) +
           std::chrono::seconds(tm.tm_sec) +
           std::chrono::duration_cast<std::chrono::microseconds>(time - seconds);
}

}  // namespace tarvel::platform
