#include "platforms/base/time_zone.hpp"

#include <windows.h>

#include <fmt/format.h>

#include "common/error.hpp"

namespace tarvel::platform {

namespace {

// FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC.
constexpr std::int64_t TICKS_TO_1970 = 116444736000000000LL;
using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, 10000000>>;

SYSTEMTIME system_time(std::chrono::sys_seconds seconds) {
    const std::int64_t ticks = Ticks(seconds.time_since_epoch()).count() + TICKS_TO_1970;
    const FILETIME file{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME time{};
    if (!FileTimeToSystemTime(&file, &time)) {
        throw OSError(
            fmt::format("The time {} has no calendar date", seconds.time_since_epoch().count()));
    }
    return time;
}

std::chrono::sys_seconds seconds_of(const SYSTEMTIME& time) {
    const std::chrono::sys_days day{std::chrono::year{time.wYear} /
                                    std::chrono::month{time.wMonth} / std::chrono::day{time.wDay}};
    return day + std::chrono::hours(time.wHour) + std::chrono::minutes(time.wMinute) +
           std::chrono::seconds(time.wSecond);
}

}  // namespace

// The plain calls with the machine's current zone rules: the ...Ex forms that take
// dynamic zone information crash Wine.
LocalTime to_local(std::chrono::system_clock::time_point time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const SYSTEMTIME utc = system_time(seconds);
    SYSTEMTIME local{};
    if (!SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        throw OSError(fmt::format("The time {} has no local time on this machine",
                                  seconds.time_since_epoch().count()));
    }
    return LocalTime{seconds_of(local).time_since_epoch()} +
           std::chrono::duration_cast<std::chrono::microseconds>(time - seconds);
}

std::chrono::system_clock::time_point from_local(LocalTime time) {
    const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
    const SYSTEMTIME local = system_time(std::chrono::sys_seconds{seconds.time_since_epoch()});
    SYSTEMTIME utc{};
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc)) {
        throw OSError(
            fmt::format("The local time {} has no moment on this machine", format_timestamp(time)));
    }
    return seconds_of(utc) + (time - seconds);
}

}  // namespace tarvel::platform
