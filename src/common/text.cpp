/*
 * Trims blanks, converts ASCII letter case and loads whole files, byte by byte and without the
 * locale. UTF-8 sequences pass through unchanged, and files open in binary mode, so their line
 * endings do too.
 */
#include "common/text.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "common/error.hpp"

namespace tarvel {

std::string trimmed(std::string_view text) {
    return std::string(trimmed_view(text));
}

std::string_view trimmed_view(std::string_view text) {
    const auto first = text.find_first_not_of(BLANKS);
    if (first == std::string_view::npos) {
        // Empty or all-blank text ends here, so the search from the back must find something: in "
        // ab " first is 1, last is 2 and the length 2 - 1 + 1 = 2.
        return {};
    }
    return text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
}

char lower_ascii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        c = lower_ascii(c);
    }
    return out;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return out;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    // The size test comes first; a suffix longer than the text would wrap the unsigned
    // subtraction.
    return text.size() >= suffix.size() &&
           lower_ascii(text.substr(text.size() - suffix.size())) == lower_ascii(suffix);
}

std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw OSError(fmt::format("Cannot read {}", path.string()));
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace tarvel
