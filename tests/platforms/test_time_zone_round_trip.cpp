#include <gtest/gtest.h>

#include <chrono>

#include "platforms/base/time_zone.hpp"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;

// Whatever zone the machine has: a moment becomes a local time within a day of it,
// keeps its fraction of a second, and that local time names the moment again. The
// middle of each month of a year avoids the hours that a change of daylight saving
// time skips or repeats.
TEST(LocalTimeRoundTrip, MomentsGoToTheirLocalTimeAndBack) {
    for (unsigned month = 1; month <= 12; ++month) {
        for (const auto hour : {0h, 12h, 23h}) {
            const auto moment = std::chrono::sys_days{2024y / month / 15} + hour + 59min + 123456us;
            const LocalTime local = to_local(moment);
            const auto offset = local.time_since_epoch() - moment.time_since_epoch();
            EXPECT_LE(std::chrono::abs(offset), 14h) << month << " " << hour.count();
            EXPECT_EQ(local.time_since_epoch() % 1s, 123456us);
            EXPECT_EQ(from_local(local), moment) << month << " " << hour.count();
        }
    }
}

}  // namespace
}  // namespace tarvel::platform
