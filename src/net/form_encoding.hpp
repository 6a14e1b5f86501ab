#pragma once
// Query strings and form bodies as every transport sends them.
#include <string>

#include "net/http_client.hpp"

namespace tarvel::net {

// name=value pairs joined with "&"; letters, digits and "-._~" stay, every other byte
// becomes %XX.
std::string encode_fields(const Fields& fields);

// The URL with the parameters appended to its query, before any fragment (which is never
// sent). Appended as text: the caller's own escapes stay as they are.
std::string url_with_params(const std::string& url, const Fields& params);

}  // namespace tarvel::net
