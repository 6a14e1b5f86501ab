/*
 * Percent-encodes name and value pairs for query strings and form bodies, and appends such a query
 * to a URL. Both go through the same escaping, so a space becomes %20 and never a plus sign.
 */
#include "net/form_encoding.hpp"

#include <fmt/format.h>

#include <cctype>

namespace tarvel::net {
namespace {

std::string escape(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        // isalnum is undefined for negative values, which a UTF-8 byte such as 0xC3 can be as a
        // plain char.
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
            escaped += c;
        } else {
            escaped += fmt::format("%{:02X}", byte);
        }
    }
    return escaped;
}

}  // namespace

std::string encode_fields(const Fields& fields) {
    std::string encoded;
    for (const auto& [name, value] : fields) {
        if (!encoded.empty()) {
            encoded += '&';
        }
        encoded += escape(name) + '=' + escape(value);
    }
    return encoded;
}

std::string url_with_params(const std::string& url, const Fields& params) {
    if (params.empty()) {
        return url;
    }
    std::string result = url.substr(0, url.find('#'));
    // "/a" gets "?" and "/a?x=1" gets "&", while "/a?" and "/a?x=1&" already end in a separator.
    const auto query = result.find('?');
    if (query == std::string::npos) {
        result += '?';
    } else if (query + 1 != result.size() && !result.ends_with('&')) {
        result += '&';
    }
    return result + encode_fields(params);
}

}  // namespace tarvel::net
