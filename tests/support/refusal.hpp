#pragma once
// The administrator-facing refusal of a call, for tests to compare with the text the
// product must show.
#include <string>

#include "common/error.hpp"

namespace tarvel::test {

// The text of the ValueError the call raises, or "" when it raises none; any other
// exception goes on to the test.
template <class F>
std::string refusal(F&& call) {
    try {
        call();
    } catch (const ValueError& e) {
        return e.what();
    }
    return "";
}

}  // namespace tarvel::test
