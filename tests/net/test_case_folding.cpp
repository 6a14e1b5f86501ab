#include <gtest/gtest.h>

#include <string_view>

#include "net/http_client.hpp"
#include "support/single_byte_locale.hpp"

namespace tarvel::net {
namespace {

// The Server Manager's toolkit sets the process's locale from the machine's; names of
// methods and headers are ASCII and fold the same under every locale.
TEST(CaseFoldingTest, MethodsAndHeaderNamesFoldAsAsciiUnderASingleByteLocale) {
    const test::TurkishSingleByteLocale turkish;
    EXPECT_EQ(canonical_method("options"), "OPTIONS");
    EXPECT_EQ(canonical_method("Delete"), "DELETE");
    const CaseInsensitiveLess less;
    for (const auto& [a, b] :
         {std::pair<std::string_view, std::string_view>{"Content-ID", "content-id"},
          {"X-Client-Id", "x-client-ID"}}) {
        EXPECT_FALSE(less(a, b)) << a << " " << b;
        EXPECT_FALSE(less(b, a)) << a << " " << b;
    }
}

}  // namespace
}  // namespace tarvel::net
