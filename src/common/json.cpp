/*
 * Parses JSON text and rethrows the library's exceptions as JSONDecodeError, so a caller that
 * catches Error also catches bad JSON.
 */
#include "common/json.hpp"

#include <fmt/format.h>

#include "common/error.hpp"

namespace tarvel {

nlohmann::ordered_json parse_json(std::string_view text, std::string_view source) {
    try {
        return nlohmann::ordered_json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodeError(fmt::format("{}: {}", source, e.what()));
    }
}

}  // namespace tarvel
