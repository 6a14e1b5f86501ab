/*
 * Text passes through a chain of replacements, each working on the result of the one before. Known
 * secrets go first, by plain search; two passes of one shared scanner then find values by the word
 * before them, and the length cut comes last. The scanner matches words on a lower-cased copy and
 * copies from the original at the same positions, so the spelling of the kept text is untouched.
 * No state is held between calls.
 */
#include "core/monitoring/redaction.hpp"

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace tarvel::core {
namespace {

using ValueStart = std::size_t (*)(std::string_view lower, std::size_t after_word);

bool is_blank(char c) {
    return BLANKS.find(c) != std::string_view::npos;
}

std::size_t skip_blanks(std::string_view text, std::size_t at) {
    while (at < text.size() && is_blank(text[at])) {
        ++at;
    }
    return at;
}

std::size_t value_end(std::string_view text, std::size_t at) {
    while (at < text.size() && !is_blank(text[at]) && text[at] != ',' && text[at] != ';') {
        ++at;
    }
    return at;
}

// Replaces the value that follows any of the words, where value_start finds one.
std::string redact_values(std::string_view text, const std::vector<std::string_view>& words,
                          ValueStart value_start) {
    // Positions found in lower are used on text, which needs both to have the same length.
    const std::string lower = lower_ascii(text);
    // The letters a word begins with: every other position is copied in one run.
    std::array<bool, 256> first_letters{};
    for (std::string_view word : words) {
        // The cast keeps bytes from 0x80 up from becoming a negative index; front() needs every
        // word to be non-empty.
        first_letters[static_cast<unsigned char>(word.front())] = true;
    }
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t run = at;
        while (at < text.size() && !first_letters[static_cast<unsigned char>(lower[at])]) {
            ++at;
        }
        out.append(text.substr(run, at - run));
        if (at == text.size()) {
            break;
        }
        std::size_t start = std::string_view::npos;
        for (std::string_view word : words) {
            if (lower[at] == word.front() &&
                std::string_view(lower).substr(at, word.size()) == word) {
                start = value_start(lower, at + word.size());
                break;
            }
        }
        const std::size_t end = start == std::string_view::npos ? start : value_end(text, start);
        // Without a value only one character is copied, so the scan can still find a word starting
        // inside this one. "token=abc, x" has its value at 6 to 9 and becomes "token=[redacted],
        // x".
        if (start == std::string_view::npos || end == start) {
            out += text[at++];
            continue;
        }
        out.append(text.substr(at, start - at));
        out += REDACTED;
        at = end;
    }
    return out;
}

// At least one blank must follow the word, so "bearers" does not count.
std::size_t after_blanks(std::string_view lower, std::size_t after) {
    if (after >= lower.size() || !is_blank(lower[after])) {
        return std::string_view::npos;
    }
    return skip_blanks(lower, after);
}

std::size_t after_assignment(std::string_view lower, std::size_t after) {
    const std::size_t sign = skip_blanks(lower, after);
    if (sign >= lower.size() || (lower[sign] != '=' && lower[sign] != ':')) {
        return std::string_view::npos;
    }
    return skip_blanks(lower, sign + 1);
}

// The first count characters, never cutting a UTF-8 sequence.
std::string first_characters(std::string text, std::size_t count) {
    // A character counts at its first byte, and the cut falls where the next one begins: "aéb"
    // with count 2 is cut at byte 3.
    std::size_t seen = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if ((static_cast<unsigned char>(text[at]) & 0xC0U) != 0x80U && seen++ == count) {
            text.resize(at);
            break;
        }
    }
    return text;
}

}  // namespace

std::string redact(std::string_view text, const std::vector<std::string>& secrets) {
    std::vector<std::string> ordered(secrets);
    // With "abc" before "abcdef", the longer secret would leave "def" behind.
    std::stable_sort(
        ordered.begin(), ordered.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    std::string result(text);
    for (const std::string& secret : ordered) {
        // An empty secret matches everywhere and the loop below would never end.
        if (secret.empty()) {
            continue;
        }
        // The search resumes behind the marker; a secret such as "red" would otherwise be found in
        // its own replacement forever.
        for (std::size_t at = result.find(secret); at != std::string::npos;
             at = result.find(secret, at + REDACTED.size())) {
            result.replace(at, secret.size(), REDACTED);
        }
    }
    // This pass must precede the next: in "Authorization: Bearer abc" the next one takes only
    // "Bearer" as the value, and "abc" would stay.
    result = redact_values(result, {"bearer"}, after_blanks);
    result = redact_values(
        result, {"oauth_token", "token", "password", "authorization", "authkey", "privkey"},
        after_assignment);
    // Cutting earlier could split a secret at the limit, and its first half would no longer be
    // recognised.
    return first_characters(std::move(result), REDACTED_TEXT_LIMIT);
}

}  // namespace tarvel::core
