/*
 * Checks that local times are written in fixed text shapes and read back strictly. One fixed
 * moment feeds the formatting test and, whole or cut to seconds, the expected values of the
 * parsing table. Each table row goes through both timestamp parsers, so their differences stand
 * side by side.
 */
#include "common/local_time.hpp"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

using namespace std::chrono_literals;

// Single-digit parts and 42 microseconds make missing zero padding show: the fraction must print
// as 000042.
const LocalTime MOMENT = std::chrono::local_days{2024y / 3 / 9} + 7h + 5min + 3s + 42us;

TEST(LocalTimeText, FormatsEachShape) {
    EXPECT_EQ(format_date(MOMENT), "2024-03-09");
    EXPECT_EQ(format_time(MOMENT), "07:05:03");
    EXPECT_EQ(format_timestamp(MOMENT), "2024-03-09 07:05:03");
    EXPECT_EQ(format_timestamp_micro(MOMENT), "2024-03-09 07:05:03.000042");
    EXPECT_EQ(format_time_of_day(MOMENT), "07-05-03");
    EXPECT_EQ(format_iso_timestamp(MOMENT), "2024-03-09T07:05:03");
}

// An empty optional means that the parser must refuse the text.
struct ParseCase {
    const char* text;
    std::optional<LocalTime> plain;  // parse_timestamp
    std::optional<LocalTime> iso;    // parse_iso_timestamp
};

const LocalTime SECONDS = std::chrono::floor<std::chrono::seconds>(MOMENT);

// The plain parser takes only a blank between date and time, the ISO one also a T. A fraction has
// one to six digits and counts as a decimal part, so .5 is 500 ms, not 5 microseconds.
const ParseCase PARSE_CASES[] = {
    {"2024-03-09 07:05:03", SECONDS, SECONDS},
    {"2024-03-09T07:05:03", std::nullopt, SECONDS},
    {"2024-03-09 07:05:03.000042", MOMENT, MOMENT},
    {"2024-03-09T07:05:03.5", std::nullopt, SECONDS + 500ms},
    {"2024-03-09 07:05:03.", std::nullopt, std::nullopt},
    {"2024-03-09 07:05:03.1234567", std::nullopt, std::nullopt},
    // Too many digits to hold in a number: refused before any is read.
    {"2024-03-09 07:05:03.123499999999999999956", std::nullopt, std::nullopt},
    {"2024-03-09x07:05:03", std::nullopt, std::nullopt},
    {"2024-02-30 07:05:03", std::nullopt, std::nullopt},
    {"2024-03-09 24:00:00", std::nullopt, std::nullopt},
    {"2024-03-09 07:60:00", std::nullopt, std::nullopt},
    {"2024-03-09 7:05:03", std::nullopt, std::nullopt},
    {"2024-03-09T07:05:03Z", std::nullopt, std::nullopt},
    {"", std::nullopt, std::nullopt},
};

TEST(LocalTimeText, ParsesTimestampsStrictly) {
    for (const ParseCase& c : PARSE_CASES) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_timestamp(c.text), c.plain);
        EXPECT_EQ(parse_iso_timestamp(c.text), c.iso);
    }
}

// 2024 is a leap year and 2023 is not, so 29 February passes only in the first. A trailing blank
// or a one-digit month is refused too.
TEST(LocalTimeText, ParsesOnlyWholeValidDates) {
    EXPECT_EQ(parse_date("2024-02-29"), std::chrono::local_days{2024y / 2 / 29});
    for (const char* text : {"2023-02-29", "2024-13-01", "2024-1-01", "2024-01-01 ", "20240101"}) {
        EXPECT_EQ(parse_date(text), std::nullopt) << text;
    }
}

}  // namespace
}  // namespace tarvel
