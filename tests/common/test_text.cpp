// The text helpers every layer shares: trimming, ASCII case, whole-file reads.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace tarvel {
namespace {

TEST(TextTest, TrimsEveryBlankAndNothingElse) {
    // A text of blanks alone becomes empty. The last case has a UTF-8 no-break space, C2 A0, on
    // both sides of the word: it is not one of the six ASCII blanks and must stay.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\r\n\f\v", ""},
        {"  value  ", "value"},
        {"\ta b\n", "a b"},
        {"\xc2\xa0kept\xc2\xa0", "\xc2\xa0kept\xc2\xa0"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(trimmed(text), expected) << text;
        EXPECT_EQ(trimmed_view(text), expected) << text;
    }
}

TEST(TextTest, LowerCaseTouchesAsciiLettersOnly) {
    EXPECT_EQ(lower_ascii("Scan-1P.PDF"), "scan-1p.pdf");
    EXPECT_EQ(lower_ascii("Upload FOLDERS 42_"), "upload folders 42_");
    // UTF-8 bytes of "ÄÖ" and "İ" stay as they are, whatever the locale says about them.
    EXPECT_EQ(lower_ascii("\xC3\x84\xC3\x96.DX_"), "\xC3\x84\xC3\x96.dx_");
    EXPECT_EQ(lower_ascii("\xc4\xb0\xc3\x84X"), "\xc4\xb0\xc3\x84x");
}

TEST(TextTest, UpperCaseTouchesAsciiLettersOnly) {
    EXPECT_EQ(upper_ascii("options"), "OPTIONS");
    EXPECT_EQ(upper_ascii("Get-1_z"), "GET-1_Z");
    // The bytes of "ä" and "ı" stay as they are; only the final ASCII letter changes.
    EXPECT_EQ(upper_ascii("\xc3\xa4\xc4\xb1i"), "\xc3\xa4\xc4\xb1I");
}

TEST(TextTest, SuffixTestIgnoresAsciiCaseOnly) {
    struct Case {
        std::string_view text;
        std::string_view suffix;
        bool expected;
    };
    // ".dx" is shorter than its suffix and must give false without a read before its start. The
    // last case differs only in the case of a non-ASCII letter, byte 84 against A4, and so does
    // not match.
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

TEST(TextTest, ReadsAFileWholeOrSaysWhichCannotBeRead) {
    const test::TempDir dir;
    // The length is needed because the text holds a zero byte. The 13 characters and the literal's
    // own closing zero make 14 bytes, and the \r\n must come back untranslated.
    const std::string bytes("line\r\n\0binary", 14);
    test::write_file(dir / "file", bytes);
    EXPECT_EQ(read_text(dir / "file"), bytes);
    try {
        read_text(dir / "missing");
        FAIL() << "a missing file was read";
    } catch (const OSError& e) {
        EXPECT_EQ(std::string(e.what()), "Cannot read " + (dir / "missing").string());
    }
}

}  // namespace
}  // namespace tarvel
