/*
 * Checks the INI reader, writer and merge, mostly through exact text. Keys are folded to lower
 * case on the way in and on lookup, while section names keep their case. Refusals come at two
 * points: set throws ValueError for entries that would not read back as written, and parse throws
 * IniParseError naming the file and line.
 */
#include "core/runtime/ini.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tarvel::core {
namespace {

TEST(IniRead, KeepsOrderFoldsKeysTrimsValuesAndSkipsComments) {
    // The URL holds a second equals sign, so only the first one on a line may split key from
    // value. The carriage return before the newline is trimmed along with the spaces.
    const auto doc = IniDocument::parse(
        "# leading comment\n"
        "[SETTINGS]\n"
        "  Upload_URL   =   https://host/path?a=b   \r\n"
        "; another comment\n"
        "language=en\n"
        "\n"
        "[AUTH]\n"
        "profileTimeStamp =\n"
        "email = 100% sure\n");

    ASSERT_EQ(doc.sections().size(), 2U);
    EXPECT_EQ(doc.sections()[0].name(), "SETTINGS");
    EXPECT_EQ(doc.sections()[1].name(), "AUTH");
    const auto& settings = doc.sections()[0].entries();
    ASSERT_EQ(settings.size(), 2U);
    EXPECT_EQ(settings[0], (IniSection::Entry{"upload_url", "https://host/path?a=b"}));
    EXPECT_EQ(settings[1], (IniSection::Entry{"language", "en"}));
    // A key with nothing after the equals sign gives an empty string, which differs from the
    // nullopt of a missing key.
    EXPECT_EQ(doc.get("AUTH", "PROFILETIMESTAMP"), "");
    EXPECT_EQ(doc.get("AUTH", "email"), "100% sure");
    EXPECT_EQ(doc.get("auth", "email"), std::nullopt) << "section names keep their case";
}

TEST(IniWrite, WritesKeyEqualsValueAndABlankLineAfterEachSection) {
    IniDocument doc;
    doc.set("AUTH", "profileTimeStamp", "");
    doc.set("AUTH", "email", "a@b.example");
    doc.set("SETTINGS", "language", "nl");
    // Folds to "email", so it replaces the value set above and keeps that entry's place in the
    // section.
    doc.set("AUTH", "EMAIL", "c@d.example");

    const std::string text = doc.to_string();
    EXPECT_EQ(text,
              "[AUTH]\n"
              "profiletimestamp = \n"
              "email = c@d.example\n"
              "\n"
              "[SETTINGS]\n"
              "language = nl\n"
              "\n");
    EXPECT_EQ(IniDocument::parse(text).to_string(), text);
}

TEST(IniWrite, RefusesValuesThatWouldAddLines) {
    IniDocument doc;
    // Written out, this value would span two lines and the second would read back as an entry of
    // its own.
    EXPECT_THROW(doc.set("AUTH", "email", "x@y.example\noauth_token = stolen"), ValueError);
    // Written as "a=b = 1", this would read back as key "a" with value "b = 1".
    EXPECT_THROW(doc.set("AUTH", "a=b", "1"), ValueError);
    EXPECT_THROW(doc.set("AUTH", " ", "1"), ValueError);
    EXPECT_EQ(doc.get("AUTH", "oauth_token"), std::nullopt);
}

TEST(IniMerge, LaterKeysOverrideAndSectionsAccumulate) {
    auto doc = IniDocument::parse("[A]\nx = 1\ny = 2\n");
    // Y folds to y and changes 2 into 20 in place. B is new, so it goes after A although it comes
    // first in the merged document.
    doc.merge(IniDocument::parse("[B]\nz = 3\n[A]\nY = 20\n"));
    EXPECT_EQ(doc.to_string(), "[A]\nx = 1\ny = 20\n\n[B]\nz = 3\n\n");
}

struct BadIni {
    // Becomes part of the gtest name through the generator below, so it must be unique and free of
    // spaces and punctuation.
    const char* name;
    const char* text;
    // A part of the expected message, not the whole of it.
    const char* reason;
};

class IniParseErrors : public testing::TestWithParam<BadIni> {};

TEST_P(IniParseErrors, AreIniParseErrorsNamingTheLine) {
    try {
        IniDocument::parse(GetParam().text, "user.ini");
        FAIL() << "parsed";
    } catch (const IniParseError& e) {
        EXPECT_EQ(e.kind(), "IniParseError");
        EXPECT_NE(std::string(e.what()).find("user.ini"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(GetParam().reason), std::string::npos) << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IniParseErrors,
    testing::Values(
        BadIni{"RepeatedSection", "[AUTH]\na = 1\n[SETTINGS]\n[AUTH]\n", "line 4: section [AUTH]"},
        BadIni{"RepeatedKeyInAnyCase", "[AUTH]\nemail = a\nEmail = b\n", "line 3: key 'email'"},
        BadIni{"EntryBeforeFirstSection", "# c\nemail = a\n[AUTH]\n", "line 2: entry before"},
        BadIni{"LineWithoutEquals", "[AUTH]\njust words\n", "line 2"},
        BadIni{"EmptyKey", "[AUTH]\n = value\n", "line 2"},
        BadIni{"EmptySectionName", "[]\n", "line 1"},
        BadIni{"CarriageReturnInsideAValue", "[AUTH]\nemail = a\rb\n", "line 2: a carriage return"},
        BadIni{"CarriageReturnInsideAKey", "[AUTH]\nem\rail = a\n", "line 2: a carriage return"},
        BadIni{"CarriageReturnInsideASectionName", "[AU\rTH]\n", "line 1: a carriage return"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvel::core
