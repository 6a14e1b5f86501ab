#include "core/runtime/ini.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/path_text.hpp"
#include "common/text.hpp"

namespace tarvel::core {
namespace {

// Only A to Z change, whatever the locale; bytes of UTF-8 characters pass through untouched.
std::string fold(std::string_view key) {
    std::string folded(key);
    std::transform(folded.begin(), folded.end(), folded.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return folded;
}

bool has_line_break(std::string_view text) {
    return text.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

bool IniSection::contains(std::string_view key) const {
    return get(key).has_value();
}

std::optional<std::string> IniSection::get(std::string_view key) const {
    const std::string folded = fold(key);
    for (const auto& [name, value] : entries_) {
        if (name == folded) {
            return value;
        }
    }
    return std::nullopt;
}

// A key with "=" is refused because parse splits at the first one: "a=b" set to 1 would come back
// as key "a" with value "b = 1".
void IniSection::set(std::string_view key, std::string_view value) {
    // A line break would let a value smuggle further keys or sections into the file.
    if (has_line_break(value) || has_line_break(key) || key.find('=') != std::string_view::npos ||
        trimmed_view(key).empty()) {
        throw ValueError(fmt::format("Cannot store the key '{}' in an INI file", key));
    }
    const std::string folded = fold(trimmed_view(key));
    for (auto& [name, old] : entries_) {
        if (name == folded) {
            // Replacing in place keeps the entry's position, so a saved file does not reorder its
            // keys.
            old = value;
            return;
        }
    }
    entries_.emplace_back(folded, std::string(value));
}

void IniSection::erase(std::string_view key) {
    const std::string folded = fold(key);
    std::erase_if(entries_, [&](const Entry& entry) { return entry.first == folded; });
}

IniDocument IniDocument::parse(std::string_view text, std::string_view source) {
    IniDocument doc;
    IniSection* current = nullptr;
    std::size_t line_number = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Without a further line feed the search result is clamped to the text size, so an
        // unterminated last line is still read and the next position ends the loop.
        const auto end = std::min(text.find('\n', pos), text.size());
        const std::string_view line = trimmed_view(text.substr(pos, end - pos));
        pos = end + 1;
        ++line_number;
        // Builds the error and leaves the throw to the caller. The line number counts blank and
        // comment lines too, so it matches what an editor shows.
        const auto fail = [&](std::string_view reason) {
            return IniParseError(
                fmt::format("Cannot read {} at line {}: {}", source, line_number, reason));
        };
        if (line.empty() || line.front() == '#' || line.front() == ';') {
            continue;
        }
        // Lines end at "\n" (a final "\r" is trimmed); one inside could never be saved.
        if (has_line_break(line)) {
            throw fail("a carriage return inside the line");
        }
        // A single character cannot be both brackets, so the line has at least two and the
        // subtraction cannot wrap. The test comes before the search for "=", so "[a=b]" is a
        // section name.
        if (line.front() == '[' && line.back() == ']') {
            const std::string_view name = trimmed_view(line.substr(1, line.size() - 2));
            if (name.empty()) {
                throw fail("empty section name");
            }
            if (doc.has_section(name)) {
                throw fail(fmt::format("section [{}] repeated", name));
            }
            // The pointer is replaced in the same step that appends a section, so it never refers
            // to an element that the append may have moved.
            current = &doc.sections_.emplace_back(std::string(name));
            continue;
        }
        // Only the first "=" separates: "url = a=b" gives the value "a=b". An empty value is
        // accepted and differs from an absent key.
        const auto equals = line.find('=');
        if (equals == std::string_view::npos || trimmed_view(line.substr(0, equals)).empty()) {
            throw fail("not a section header or a \"key = value\" entry");
        }
        if (current == nullptr) {
            throw fail("entry before the first section");
        }
        const std::string_view key = trimmed_view(line.substr(0, equals));
        // Without this check set would silently let the later entry win. The comparison is folded,
        // so "Port" and "port" clash.
        if (current->contains(key)) {
            throw fail(
                fmt::format("key '{}' repeated in section [{}]", fold(key), current->name()));
        }
        current->set(key, trimmed_view(line.substr(equals + 1)));
    }
    return doc;
}

IniDocument IniDocument::load(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
        throw OSError(fmt::format("Cannot read {}", path_text(path)));
    }
    return parse(text.str(), path_text(path));
}

std::string IniDocument::to_string() const {
    std::string out;
    for (const auto& section : sections_) {
        out += fmt::format("[{}]\n", section.name());
        for (const auto& [key, value] : section.entries()) {
            out += fmt::format("{} = {}\n", key, value);
        }
        out += '\n';
    }
    return out;
}

const IniSection* IniDocument::find(std::string_view name) const {
    const auto it = std::find_if(sections_.begin(), sections_.end(),
                                 [&](const IniSection& s) { return s.name() == name; });
    return it == sections_.end() ? nullptr : &*it;
}

IniSection* IniDocument::find(std::string_view name) {
    // Reuses the const search. Dropping const is allowed because this overload runs on a document
    // that is not const.
    return const_cast<IniSection*>(std::as_const(*this).find(name));
}

IniSection& IniDocument::section(std::string_view name) {
    if (IniSection* existing = find(name)) {
        return *existing;
    }
    // A missing section is appended at the end, so asking for one through this method changes the
    // document.
    return sections_.emplace_back(std::string(name));
}

std::optional<std::string> IniDocument::get(std::string_view section, std::string_view key) const {
    const IniSection* s = find(section);
    // A missing section and a missing key give the same empty result.
    return s == nullptr ? std::nullopt : s->get(key);
}

void IniDocument::set(std::string_view section_name, std::string_view key, std::string_view value) {
    section(section_name).set(key, value);
}

// Values of the other document win and nothing is removed: a=1, b=2 merged with b=3, c=4 gives
// a=1, b=3, c=4. A section without entries is still created here.
void IniDocument::merge(const IniDocument& other) {
    for (const auto& s : other.sections_) {
        IniSection& target = section(s.name());
        for (const auto& [key, value] : s.entries()) {
            target.set(key, value);
        }
    }
}

}  // namespace tarvel::core
