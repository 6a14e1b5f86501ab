/*
 * Checks a start counter kept in a file: it begins at 1 when there is no file and grows by one
 * with each call.
 */
#include "snmp/engine_boots.hpp"

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::snmp {
namespace {

TEST(EngineBoots, GrowsAtEveryStartAndIsKept) {
    test::TempDir dir;
    const auto file = dir / "snmp-engine-boots";
    EXPECT_EQ(next_engine_boots(file), 1u);
    EXPECT_EQ(next_engine_boots(file), 2u);
    EXPECT_EQ(test::read_file(file), "2\n");
    // 2147483647 is 2^31 - 1, where the counter stays instead of wrapping round.
    test::write_file(file, "2147483647\n");
    EXPECT_EQ(next_engine_boots(file), 2147483647u);
}

TEST(EngineBoots, ADamagedFileIsRefusedAndLeftAsItIs) {
    test::TempDir dir;
    const auto file = dir / "snmp-engine-boots";
    // 2147483648 is one above the highest value accepted.
    for (const char* damaged : {"", "x", "-1", "2147483648", "12 13"}) {
        test::write_file(file, damaged);
        EXPECT_THROW(next_engine_boots(file), ValueError) << damaged;
        EXPECT_EQ(test::read_file(file), damaged);
    }
}

}  // namespace
}  // namespace tarvel::snmp
