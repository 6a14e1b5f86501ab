#pragma once
// Local wall-clock time and its texts: the records' times, folder dates and ages in
// calendar days. Nothing here asks the system; the conversion from a moment into the
// machine's time zone is the platform's (platforms/base/time_zone.hpp).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel {

using LocalTime = std::chrono::local_time<std::chrono::microseconds>;
// Turns a moment into the machine's local time; handed to code that may not call the
// platform itself.
using ToLocalTime = LocalTime (*)(std::chrono::system_clock::time_point time);

std::string format_date(LocalTime time);             // YYYY-MM-DD
std::string format_time(LocalTime time);             // HH:MM:SS
std::string format_timestamp(LocalTime time);        // YYYY-MM-DD HH:MM:SS
std::string format_timestamp_micro(LocalTime time);  // YYYY-MM-DD HH:MM:SS.ffffff
std::string format_time_of_day(LocalTime time);      // HH-MM-SS
std::string format_iso_timestamp(LocalTime time);    // YYYY-MM-DDTHH:MM:SS
// "YYYY-MM-DD HH:MM:SS" with an optional fraction of up to six digits; none when
// malformed.
std::optional<LocalTime> parse_timestamp(std::string_view text);
// The same with a "T" or a space between the date and the time.
std::optional<LocalTime> parse_iso_timestamp(std::string_view text);
// "YYYY-MM-DD" exactly, a valid date; none otherwise.
std::optional<std::chrono::local_days> parse_date(std::string_view text);

}  // namespace tarvel
