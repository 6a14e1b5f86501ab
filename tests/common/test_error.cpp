// The kind names that "failed: <kind>" texts and log lines use.
#include "common/error.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

namespace tarvel {
namespace {

// The standard library's types get names of their own: bad_alloc reads as MemoryError, and
// runtime_error, which has no special name, as Exception.
TEST(ErrorKind, NamesEveryErrorTypeAndForeignOnesAlike) {
    EXPECT_EQ(error_kind(Error("x")), "Error");
    EXPECT_EQ(error_kind(ValueError("x")), "ValueError");
    EXPECT_EQ(error_kind(OSError("x")), "OSError");
    EXPECT_EQ(error_kind(LockTimeout("x")), "LockTimeout");
    EXPECT_EQ(error_kind(JSONDecodeError("x")), "JSONDecodeError");
    EXPECT_EQ(error_kind(std::bad_alloc()), "MemoryError");
    EXPECT_EQ(error_kind(std::runtime_error("x")), "Exception");
}

// The handler sees only a ValueError reference, so the name must come from the object's dynamic
// type. Catching by value would slice that away.
TEST(ErrorKind, ADecodeErrorIsCaughtAsAValueError) {
    try {
        throw JSONDecodeError("user.ini: bad");
    } catch (const ValueError& e) {
        EXPECT_EQ(error_kind(e), "JSONDecodeError");
        EXPECT_EQ(std::string(e.what()), "user.ini: bad");
    }
}

}  // namespace
}  // namespace tarvel
