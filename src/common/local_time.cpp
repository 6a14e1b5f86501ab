/*
 * Converts local times to zero-padded text and back, without asking for the clock or the time
 * zone. The formatters split a LocalTime at midnight into a calendar day and a time of day. The
 * parsers check the separators at fixed positions, read the digits between them through digits_at,
 * and return no value on a mismatch. parse_iso_timestamp leads into parse_timestamp, which leaves
 * the date part to parse_date.
 */
#include "common/local_time.hpp"

#include <fmt/format.h>

namespace tarvel {

std::string format_date(LocalTime time) {
    const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(time)};
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(day.year()),
                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

std::string format_time(LocalTime time) {
    const std::chrono::hh_mm_ss clock{time - std::chrono::floor<std::chrono::days>(time)};
    return fmt::format("{:02}:{:02}:{:02}", clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count());
}

namespace {

// Date and time of day in one format: every log line and staged file has one.
std::string format_date_and_time(LocalTime time, bool with_micros) {
    // Both parts come from the same midnight. floor rounds to the earlier day even before 1970, so
    // the remainder that hh_mm_ss splits is never negative.
    const auto midnight = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day day{midnight};
    const std::chrono::hh_mm_ss clock{time - midnight};
    const auto year = static_cast<int>(day.year());
    const auto month = static_cast<unsigned>(day.month());
    const auto day_of_month = static_cast<unsigned>(day.day());
    if (!with_micros) {
        return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day_of_month,
                           clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    }
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", year, month, day_of_month,
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                       clock.subseconds().count());
}

}  // namespace

std::string format_timestamp(LocalTime time) {
    return format_date_and_time(time, false);
}

std::string format_timestamp_micro(LocalTime time) {
    return format_date_and_time(time, true);
}

std::string format_time_of_day(LocalTime time) {
    const std::chrono::hh_mm_ss clock{time - std::chrono::floor<std::chrono::days>(time)};
    return fmt::format("{:02}-{:02}-{:02}", clock.hours().count(), clock.minutes().count(),
                       clock.seconds().count());
}

std::string format_iso_timestamp(LocalTime time) {
    return format_date(time) + "T" + format_time(time);
}

namespace {

// Reads exactly count ASCII digits from pos, or gives none if the text ends early or holds another
// character, so signs and spaces are refused. There is no overflow check: the callers here ask for
// at most six digits, which fit an int.
std::optional<int> digits_at(std::string_view text, std::size_t pos, std::size_t count) {
    if (pos + count > text.size()) {
        return std::nullopt;
    }
    int value = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<std::chrono::local_days> parse_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') {
        return std::nullopt;
    }
    const auto year = digits_at(text, 0, 4);
    const auto month = digits_at(text, 5, 2);
    const auto day = digits_at(text, 8, 2);
    if (!year || !month || !day) {
        return std::nullopt;
    }
    const std::chrono::year_month_day date{std::chrono::year{*year},
                                           std::chrono::month(static_cast<unsigned>(*month)),
                                           std::chrono::day(static_cast<unsigned>(*day))};
    // Digits alone would let through 2026-02-30 or month 13; ok() refuses them and knows leap
    // years.
    if (!date.ok()) {
        return std::nullopt;
    }
    return std::chrono::local_days{date};
}

std::optional<LocalTime> parse_timestamp(std::string_view text) {
    // The size is tested first, so the indexing and the substr below stay inside the text.
    if (text.size() < 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') {
        return std::nullopt;
    }
    const auto day = parse_date(text.substr(0, 10));
    const auto hours = digits_at(text, 11, 2);
    const auto minutes = digits_at(text, 14, 2);
    const auto seconds = digits_at(text, 17, 2);
    // Seconds end at 59, so a leap second written as 23:59:60 gives no value.
    if (!day || !hours || !minutes || !seconds || *hours > 23 || *minutes > 59 || *seconds > 59) {
        return std::nullopt;
    }
    int micros = 0;
    if (text.size() > 19) {
        // The text has at least 20 characters here, so the subtraction cannot wrap; a lone "." at
        // the end gives width 0 and is refused.
        const std::size_t width = text.size() - 20;
        if (text[19] != '.' || width == 0 || width > 6) {
            return std::nullopt;
        }
        const auto fraction = digits_at(text, 20, width);
        if (!fraction) {
            return std::nullopt;
        }
        micros = *fraction;
        // Scales the fraction to microseconds by its missing digits: ".25" has width 2, so 25 is
        // multiplied by 10 four times and becomes 250000.
        for (std::size_t i = width; i < 6; ++i) {
            micros *= 10;
        }
    }
    return LocalTime{*day} + std::chrono::hours(*hours) + std::chrono::minutes(*minutes) +
           std::chrono::seconds(*seconds) + std::chrono::microseconds(micros);
}

std::optional<LocalTime> parse_iso_timestamp(std::string_view text) {
    if (text.size() < 19 || text[10] != 'T') {
        return parse_timestamp(text);
    }
    std::string spaced(text);
    spaced[10] = ' ';
    return parse_timestamp(spaced);
}

}  // namespace tarvel
