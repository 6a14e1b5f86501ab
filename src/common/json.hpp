#pragma once
// Parsing of the system's JSON files with the error kind every caller reports.
#include <nlohmann/json.hpp>

#include <string_view>

namespace tarvel {

// Throws JSONDecodeError "<source>: <parser's text>" for text that is not JSON, a number
// beyond the range of a double ("1E400") included.
nlohmann::ordered_json parse_json(std::string_view text, std::string_view source);

}  // namespace tarvel
