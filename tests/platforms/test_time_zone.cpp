#include "platforms/base/time_zone.hpp"

#include <gtest/gtest.h>
#include <time.h>

#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

// A zone with daylight saving time, so that both halves of the year are seen.
class LocalTimeTest : public ::testing::Test {
  protected:
    LocalTimeTest() { ::tzset(); }
    ~LocalTimeTest() override {
        zone_.reset();
        ::tzset();
    }

  private:
    std::optional<test::ScopedEnv> zone_{std::in_place, "TZ", "Europe/Berlin"};
};

struct Case {
    const char* local;
    system_clock::time_point utc;
};

const Case CASES[] = {
    {"2024-01-15 12:00:00", std::chrono::sys_days{2024y / 1 / 15} + 11h},
    {"2024-07-01 12:00:00", std::chrono::sys_days{2024y / 7 / 1} + 10h},
    {"2024-03-31 01:59:59.250000", std::chrono::sys_days{2024y / 3 / 31} + 59min + 59s + 250ms},
    {"2024-03-31 03:00:00", std::chrono::sys_days{2024y / 3 / 31} + 1h},
    {"1999-12-31 23:59:59.000001",
     std::chrono::sys_days{1999y / 12 / 31} + 22h + 59min + 59s + 1us},
};

TEST_F(LocalTimeTest, ConvertsBothWaysByTheZoneRules) {
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.local);
        const LocalTime local = *parse_timestamp(c.local);
        EXPECT_EQ(from_local(local), c.utc);
        EXPECT_EQ(to_local(c.utc), local);
    }
}

}  // namespace
}  // namespace tarvel::platform
