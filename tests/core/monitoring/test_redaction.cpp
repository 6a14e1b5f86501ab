/*
 * Checks that redact() replaces known secrets and token-like values with a marker, leaves ordinary
 * prose alone and limits the length of the result.
 */
#include "core/monitoring/redaction.hpp"

#include <gtest/gtest.h>

namespace tarvel::core {
namespace {

TEST(Redaction, StripsSecretsAndTokenLikeValuesInOrder) {
    struct Case {
        std::string text;
        std::vector<std::string> secrets;
        std::string expected;
    };
    // In the Authorization case both words go. If the word after the colon were replaced first,
    // "Bearer" would be gone and its token would no longer be recognised. A name without a value,
    // as in "token=", stays as it is.
    const std::vector<Case> cases = {
        {"login with hunter2 failed", {"hunter2"}, "login with [redacted] failed"},
        // Longest first, so a shorter secret inside a longer one leaves no piece behind.
        {"key abcdef", {"abc", "abcdef"}, "key [redacted]"},
        {"Authorization: Bearer eyJhbGci.x; next",
         {},
         "Authorization: [redacted] [redacted]; next"},
        {"sent BEARER\tabc123,done", {}, "sent BEARER\t[redacted],done"},
        {"url?token=abc123&x=1 rest", {}, "url?token=[redacted] rest"},
        {"access_token : abc, other", {}, "access_token : [redacted], other"},
        {"Password=s3cret;AuthKey:k1 PrivKey = k2",
         {},
         "Password=[redacted];AuthKey:[redacted] PrivKey = [redacted]"},
        {"oauth_token=zz", {}, "oauth_token=[redacted]"},
        {"token count 5, password policy", {}, "token count 5, password policy"},
        {"token=", {}, "token="},
        {"", {""}, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(redact(c.text, c.secrets), c.expected) << c.text;
    }
}

TEST(Redaction, CutsToThreeThousandCharactersWithoutBreakingACharacter) {
    EXPECT_EQ(redact(std::string(5000, 'x')).size(), 3000U);
    std::string text = "a";
    for (int i = 0; i < 4000; ++i) {
        text += "é";
    }
    const std::string accented = redact(text);
    // The limit counts characters: one byte for "a" and 2999 times two bytes for "é" make 5999
    // bytes.
    EXPECT_EQ(accented.size(), 1 + 2999 * 2U);
    EXPECT_EQ(accented.substr(accented.size() - 2), "é");
}

TEST(Redaction, AHugeTokenIsRedactedWithoutTroubles) {
    // One value of 1,048,576 characters; a matcher that recursed for each character could exhaust
    // the stack.
    const std::string huge = "token=" + std::string(1 << 20, 'k');
    EXPECT_EQ(redact(huge), "token=[redacted]");
}

}  // namespace
}  // namespace tarvel::core
