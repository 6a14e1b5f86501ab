/*
 * Checks the stored form of secrets, a prefix followed by a Base64 blob that can be opened only
 * with the same machine key. The tests send text through protect() and reveal(), and use two small
 * helpers to unpack a blob, damage it and pack it again. Refusals are told apart by message: one
 * for text without the prefix, another for prefixed text that cannot be opened.
 */
#include "core/runtime/protected_secret.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "common/error.hpp"
#include "crypto/crypto.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view CLEAR_TEXT_REFUSED =
    "Monitoring secrets must be protected with Windows DPAPI. Save them in the Manager.";
constexpr std::string_view CANNOT_REVEAL =
    "The protected value cannot be revealed on this machine.";

// Another exception type passes through and fails the test; the fallback text matches neither
// expected message, so a missing throw shows up as a mismatch.
std::string value_error_text(const std::function<void()>& action) {
    try {
        action();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "no ValueError";
}

std::string blob_of(const std::string& protected_text) {
    return crypto::base64_decode(protected_text.substr(PROTECTED_PREFIX.size()));
}

std::string protected_form(const std::string& blob) {
    return std::string(PROTECTED_PREFIX) + crypto::base64_encode(blob);
}

class MonitoringSecretsTest : public ::testing::Test {
  protected:
    test::IsolatedMachine machine;
    fs::path key_file = machine.root() / "machine.key";
};

TEST_F(MonitoringSecretsTest, RoundTrips) {
    // The length 8 (4 + 1 + 3) is given because a string built from a plain char pointer would end
    // at the NUL.
    const std::string secrets[] = {
        "password",
        "Pässwörd ✓ 密码",
        std::string("with\0nul", 8),
        std::string(10000, 'x'),
    };
    for (const auto& secret : secrets) {
        const std::string stored = protect(secret);
        ASSERT_TRUE(stored.starts_with(PROTECTED_PREFIX)) << stored;
        EXPECT_EQ(stored.find(secret), std::string::npos);
        // Version byte, nonce, ciphertext as long as the secret, tag.
        EXPECT_EQ(blob_of(stored).size(), 1 + 12 + secret.size() + 16);
        EXPECT_EQ(blob_of(stored).front(), '\x01');
        EXPECT_EQ(reveal(stored), secret);
    }
    // Equal secrets must give different stored texts, so comparing stored values does not reveal
    // that they match.
    EXPECT_NE(protect("password"), protect("password"));
}

TEST_F(MonitoringSecretsTest, EmptyStaysEmptyWithoutTouchingTheKey) {
    EXPECT_EQ(protect(""), "");
    EXPECT_EQ(reveal(""), "");
    // The missing key file shows that empty input returns before a key is made.
    EXPECT_FALSE(fs::exists(key_file));
}

TEST_F(MonitoringSecretsTest, ClearTextIsRefused) {
    // The prefix must match exactly: upper case, a leading space or a missing colon makes the text
    // count as clear.
    for (const std::string_view text : {"secret", "DPAPI:AQ==", " dpapi:AQ==", "dpapi"}) {
        EXPECT_EQ(value_error_text([&] { reveal(text); }), CLEAR_TEXT_REFUSED) << text;
    }
}

TEST_F(MonitoringSecretsTest, DamagedValuesCannotBeRevealed) {
    const std::string blob = blob_of(protect("a monitoring password"));
    // Flips one bit in a fresh copy, so each case has a single fault. The secret has 21 bytes and
    // the blob 50: version at 0, nonce at 1 to 12, ciphertext at 13 to 33, tag from 34.
    auto flipped = [&](std::size_t at) {
        std::string copy = blob;
        copy[at] = static_cast<char>(copy[at] ^ 0x20);
        return protected_form(copy);
    };
    // 29 bytes equal the fixed parts alone (1 + 12 + 16), and cutting the text to 20 characters
    // leaves 14 of Base64, not a multiple of 4.
    const std::pair<const char*, std::string> cases[] = {
        {"version byte", flipped(0)},
        {"nonce", flipped(5)},
        {"ciphertext", flipped(14)},
        {"tag", flipped(blob.size() - 1)},
        {"truncated", protected_form(blob.substr(0, blob.size() - 1))},
        {"only a header", protected_form(blob.substr(0, 29))},
        {"nothing after the prefix", "dpapi:"},
        {"bad Base64", "dpapi:not base64!"},
        {"Base64 cut short", protected_form(blob).substr(0, 20)},
    };
    for (const auto& [name, text] : cases) {
        EXPECT_EQ(value_error_text([&] { reveal(text); }), CANNOT_REVEAL) << name;
    }
}

TEST_F(MonitoringSecretsTest, AnotherMachineKeyCannotReveal) {
    const std::string stored = protect("smtp password");
    {
        test::ScopedEnv other("TARVEL_MACHINE_KEY", (machine.root() / "other.key").string());
        EXPECT_EQ(value_error_text([&] { reveal(stored); }), CANNOT_REVEAL);
    }
    {
        // A key that cannot even be made (its folder would sit below a file).
        test::write_file(machine.root() / "plain-file", "");
        test::ScopedEnv missing("TARVEL_MACHINE_KEY",
                                (machine.root() / "plain-file" / "machine.key").string());
        EXPECT_EQ(value_error_text([&] { reveal(stored); }), CANNOT_REVEAL);
    }
    // With both overrides out of scope the first key applies again, and the failed attempts have
    // not harmed it.
    EXPECT_EQ(reveal(stored), "smtp password");
}

TEST_F(MonitoringSecretsTest, AnotherProcessRevealsWhatOneProtected) {
    const fs::path out = machine.root() / "protected.txt";
    test::ChildProcess writer([&] {
        test::write_file(out, protect("shared secret"));
        return 0;
    });
    ASSERT_EQ(writer.wait(), 0);
    ASSERT_TRUE(fs::exists(key_file));
    EXPECT_EQ(reveal(test::read_file(out)), "shared secret");
}

}  // namespace
}  // namespace tarvel::core
