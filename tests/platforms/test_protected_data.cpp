/*
 * Seals texts with seal_for_machine and expects open_for_machine to return them unchanged, or to
 * throw when the blob was altered. Both run on the fixture's isolated machine.
 */
#include "platforms/base/protected_data.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <string>

#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

class ProtectedDataTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;  // the Linux machine key lies in its folder
};

TEST_F(ProtectedDataTest, EverySecretOpensAgainOnThisMachine) {
    // The explicit length of 10 keeps the text after the nul byte, which the plain literal would
    // lose.
    const std::string secrets[] = {
        "p",
        "smtp password with spaces",
        "P\xC3\xA4sswort \xE6\x96\x87",  // UTF-8
        std::string("nul\0inside", 10),
        std::string(64 * 1024, 'x'),
    };
    for (const auto& secret : secrets) {
        const std::string blob = seal_for_machine(secret);
        // "p" could occur in a blob by chance, so only longer secrets are searched for.
        if (secret.size() > 8) {
            EXPECT_EQ(blob.find(secret), std::string::npos) << "the blob holds the clear text";
        }
        EXPECT_EQ(open_for_machine(blob), secret) << secret.size() << " bytes";
    }
    // Equal secrets must not be recognisable by equal blobs.
    EXPECT_NE(seal_for_machine("same"), seal_for_machine("same"));
}

TEST_F(ProtectedDataTest, ADamagedOrForeignBlobDoesNotOpen) {
    const std::string blob = seal_for_machine("secret");
    std::string flipped = blob;
    flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
    const std::string damaged[] = {flipped, blob.substr(0, blob.size() - 1), blob.substr(1), "",
                                   std::string(blob.size(), '\0')};
    // One changed bit, a byte lost at either end, no bytes and only zero bytes must all throw.
    for (const auto& bad : damaged) {
        EXPECT_THROW(open_for_machine(bad), std::exception) << bad.size() << " bytes";
    }
}

}  // namespace
}  // namespace tarvel::platform
