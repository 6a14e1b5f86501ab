#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarvel {
namespace {

TEST(TextTest, LowerCaseTouchesAsciiLettersOnly) {
    EXPECT_EQ(lower_ascii("Scan-1P.PDF"), "scan-1p.pdf");
    // UTF-8 bytes of "ÄÖ" stay as they are, whatever the locale says about them.
    EXPECT_EQ(lower_ascii("\xC3\x84\xC3\x96.DX_"), "\xC3\x84\xC3\x96.dx_");
}

TEST(TextTest, SuffixTestIgnoresAsciiCaseOnly) {
    struct Case {
        std::string_view text;
        std::string_view suffix;
        bool expected;
    };
    const std::vector<Case> cases{
        {"letter.pdf.dx_", ".dx_", true},
        {"LETTER.PDF.DX_", ".dx_", true},
        {"letter.pdf.Dx_", ".DX_", true},
        {"letter.pdf", ".dx_", false},
        {".dx", ".dx_", false},
        {"", "", true},
        {"x.\xC3\x84", ".\xC3\xA4", false},
    };
    for (const auto& [text, suffix, expected] : cases) {
        EXPECT_EQ(ends_with_ignoring_case(text, suffix), expected) << text << " " << suffix;
    }
}

}  // namespace
}  // namespace tarvel
