// Parsing the system's JSON files: malformed text is a JSONDecodeError naming its file.
#include "common/json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"

namespace tarvel {
namespace {

// With z ahead of a, sorted members would fail here. The JSON escape for é comes back as its two
// UTF-8 bytes.
TEST(Json, KeepsTheMemberOrder) {
    const auto parsed = parse_json(R"({"z": 1, "a": [true, null], "m": "t\u00e9"})", "test.json");
    EXPECT_EQ(parsed.dump(), "{\"z\":1,\"a\":[true,null],\"m\":\"t\xc3\xa9\"}");
}

TEST(Json, MalformedTextIsADecodeErrorThatNamesItsSource) {
    for (const char* text : {"", "{", "{\"a\": 1,}", "[1 2]", "nul"}) {
        try {
            parse_json(text, "accounts.json");
            // FAIL returns from the test, so the first text that parses ends the loop, and the
            // message shows which one it was.
            FAIL() << "parsed: " << text;
        } catch (const JSONDecodeError& e) {
            EXPECT_EQ(error_kind(e), "JSONDecodeError");
            EXPECT_TRUE(std::string(e.what()).starts_with("accounts.json: ")) << e.what();
        }
    }
}

}  // namespace
}  // namespace tarvel
