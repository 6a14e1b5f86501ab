#pragma once
// Small text and file helpers every layer needs.
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvel {

// What counts as surrounding blanks in settings values, names and answers.
inline constexpr std::string_view BLANKS = " \t\r\n\f\v";

// Without surrounding blanks: a copy, and a view into the text itself for parsers
// that keep the text alive.
std::string trimmed(std::string_view text);
std::string_view trimmed_view(std::string_view text);
// Lower and upper case for ASCII letters only, whatever the process's locale; other
// bytes stay as they are.
char lower_ascii(char c);
std::string lower_ascii(std::string_view text);
std::string upper_ascii(std::string_view text);
// True when the text ends with the suffix, ASCII letters compared without case.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix);
// The whole file as bytes. Throws OSError "Cannot read <path>".
std::string read_text(const std::filesystem::path& path);

}  // namespace tarvel
