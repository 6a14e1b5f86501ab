#include "core/upload/retry_marker.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace tarvel::core {
namespace {

struct MarkerCase {
    std::string name;
    std::string cleaned;
    int count;
};

class RetryMarkerRecognition : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(RetryMarkerRecognition, CleansAndCountsWithOnePattern) {
    const auto& c = GetParam();
    EXPECT_EQ(clean_retry_marker(c.name), c.cleaned) << c.name;
    EXPECT_EQ(retry_count(c.name), c.count) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, RetryMarkerRecognition,
    ::testing::Values(MarkerCase{"retry1__file.txt", "file.txt", 1},
                      MarkerCase{"retry2_12-00-00__invoice.pdf.dx_", "invoice.pdf.dx_", 2},
                      MarkerCase{"RETRY10__a.pdf", "a.pdf", 10},
                      MarkerCase{"ReTry3__a.pdf", "a.pdf", 3},
                      // No digits, or a dot inside the timestamp part: no marker at all.
                      MarkerCase{"retry__a.pdf", "retry__a.pdf", 0},
                      MarkerCase{"retry1_x.y__a.pdf", "retry1_x.y__a.pdf", 0},
                      // Only the first prefix is removed.
                      MarkerCase{"retry1__retry2__a.pdf", "retry2__a.pdf", 1},
                      // The optional underscore part takes an empty timestamp.
                      MarkerCase{"retry1___a.pdf", "a.pdf", 1},
                      // A single closing underscore is not a marker.
                      MarkerCase{"retry1_a.pdf", "retry1_a.pdf", 0},
                      // The marker must stand at the very start.
                      MarkerCase{"a_retry1__b.pdf", "a_retry1__b.pdf", 0},
                      MarkerCase{" retry1__b.pdf", " retry1__b.pdf", 0},
                      MarkerCase{"invoice.pdf", "invoice.pdf", 0}, MarkerCase{"", "", 0},
                      MarkerCase{"retry007__a.pdf", "a.pdf", 7},
                      // A name is anyone's input: an absurd count saturates instead of failing.
                      MarkerCase{"retry99999999999999999999__a.pdf", "a.pdf",
                                 std::numeric_limits<int>::max()}));

TEST(RetryMarkerInsert, PrependsCountAndOptionalTimestamp) {
    EXPECT_EQ(insert_retry_marker("file.pdf.dx_"), "retry1__file.pdf.dx_");
    EXPECT_EQ(insert_retry_marker("file.pdf.dx_", 1), "retry1__file.pdf.dx_");
    EXPECT_EQ(insert_retry_marker("file.pdf.dx_", 2, "14-05-09"), "retry2_14-05-09__file.pdf.dx_");
    EXPECT_EQ(insert_retry_marker("file.pdf", 3, ""), "retry3__file.pdf");
    // Never cleans first.
    EXPECT_EQ(insert_retry_marker("retry1__a.pdf", 2), "retry2__retry1__a.pdf");
}

TEST(RetryMarkerInsert, WrittenMarkersAreRecognised) {
    for (const auto* timestamp : {"", "14-05-09"}) {
        const std::string marked = insert_retry_marker("invoice.pdf", 3, timestamp);
        EXPECT_EQ(clean_retry_marker(marked), "invoice.pdf") << marked;
        EXPECT_EQ(retry_count(marked), 3) << marked;
    }
}

}  // namespace
}  // namespace tarvel::core
