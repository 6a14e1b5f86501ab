/*
 * Gives an exception's name for log texts: tarvel's own kind, MemoryError for std::bad_alloc, or
 * Exception for others.
 */
#include "common/error.hpp"

namespace tarvel {

std::string error_kind(const std::exception& e) {
    if (const auto* err = dynamic_cast<const Error*>(&e)) {
        return std::string(err->kind());
    }
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) {
        return "MemoryError";
    }
    return "Exception";
}

}  // namespace tarvel
