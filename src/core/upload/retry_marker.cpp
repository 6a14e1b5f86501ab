#include "core/upload/retry_marker.hpp"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <regex>

namespace tarvel::core {
namespace {

// Anchored: only a prefix counts. The optional part takes an empty timestamp, so
// "retry1___a" is "retry1_" + "" + "__" + "a".
const std::regex& marker_pattern() {
    static const std::regex pattern(R"(^retry(\d+)(_[^._]*)?__)", std::regex::icase);
    return pattern;
}

// Almost no name carries a marker, and the pattern costs far more than this test.
bool may_carry_marker(std::string_view name) {
    constexpr std::string_view WORD = "retry";
    if (name.size() <= WORD.size() || name[WORD.size()] < '0' || name[WORD.size()] > '9') {
        return false;
    }
    for (std::size_t i = 0; i < WORD.size(); ++i) {
        const char c = name[i];
        if ((c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) != WORD[i]) {
            return false;
        }
    }
    return true;
}

bool find_marker(std::string_view name, std::match_results<std::string_view::const_iterator>& m) {
    return may_carry_marker(name) &&
           std::regex_search(name.begin(), name.end(), m, marker_pattern());
}

}  // namespace

std::string clean_retry_marker(std::string_view name) {
    std::match_results<std::string_view::const_iterator> m;
    if (!find_marker(name, m)) {
        return std::string(name);
    }
    return std::string(name.substr(static_cast<std::size_t>(m.length(0))));
}

std::string insert_retry_marker(std::string_view name, int count, std::string_view timestamp) {
    if (timestamp.empty()) {
        return fmt::format("retry{}__{}", count, name);
    }
    return fmt::format("retry{}_{}__{}", count, timestamp, name);
}

int retry_count(std::string_view name) {
    std::match_results<std::string_view::const_iterator> m;
    if (!find_marker(name, m)) {
        return 0;
    }
    // A name in an upload folder is anyone's input: an absurd count must not throw.
    const std::string_view digits(m[1].first, m[1].second);
    int count = 0;
    if (std::from_chars(digits.data(), digits.data() + digits.size(), count).ec ==
        std::errc::result_out_of_range) {
        return std::numeric_limits<int>::max();
    }
    return count;
}

}  // namespace tarvel::core
