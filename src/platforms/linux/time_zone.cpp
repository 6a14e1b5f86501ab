#include "platforms/base/time_zone.hpp"

#include <time.h>

#include <cerrno>
#include <ctime>

#include <fmt/format.h>

#include "common/error.hpp"

namespace tarvel::platform {

LocalTime to_local(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::time_t t = std::chrono::system_clock::to_time_t(seconds);
    std::tm tm{};
    if (::localtime_r(&t, &tm) == nullptr) {
        throw OSError(fmt::format("The time {} has no local time on this machine", t));
    }
    const std::chrono::local_days day{std::chrono::year{tm.tm_year + 1900} /
                                      std::chrono::month(static_cast<unsigned>(tm.tm_mon + 1)) /
                                      std::chrono::day(static_cast<unsigned>(tm.tm_mday))};
    return day + std::chrono::hours(tm.tm_hour) + std::chrono::minutes(tm.tm_min) +
           std::chrono::seconds(tm.tm_sec) +
           std::chrono::duration_cast<std::chrono::microseconds>(time - seconds);
}

std::chrono::system_clock::time_point from_local(LocalTime time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{seconds - day};
    std::tm tm{};
    tm.tm_year = static_cast<int>(date.year()) - 1900;
    tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    tm.tm_hour = static_cast<int>(clock.hours().count());
    tm.tm_min = static_cast<int>(clock.minutes().count());
    tm.tm_sec = static_cast<int>(clock.seconds().count());
    tm.tm_isdst = -1;
    errno = 0;
    const std::time_t t = std::mktime(&tm);
    if (t == -1 && errno != 0) {
        throw OSError(
            fmt::format("The local time {} has no moment on this machine", format_timestamp(time)));
    }
    return std::chrono::system_clock::from_time_t(t) + (time - seconds);
}

}  // namespace tarvel::platform
