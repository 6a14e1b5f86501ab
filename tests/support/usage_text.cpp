/*
 * Collects option names with one regular expression into a sorted set without duplicates.
 */
#include "support/usage_text.hpp"

#include <regex>

namespace tarvel::test {

std::set<std::string> options_named_in(const std::string& text) {
    std::set<std::string> found;
    // Group 1 leaves out the character before the option.
    const std::regex option(R"((?:^|[\s\[,])(--?[a-z][a-z-]*))");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), option);
         it != std::sregex_iterator(); ++it) {
        found.insert((*it)[1]);
    }
    return found;
}

}  // namespace tarvel::test
