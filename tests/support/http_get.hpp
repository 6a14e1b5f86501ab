#pragma once
// A plain HTTP request for the tests, over libcurl, optionally from a chosen local
// address (another loopback address as a foreign peer) and with an Accept header.
#include <string>

namespace tarvel::test {

struct HttpAnswer {
    long status = 0;  // 0: no answer at all
    std::string content_type;
    std::string body;
};

struct HttpAsk {
    std::string method = "GET";
    std::string accept;        // empty: none
    std::string from_address;  // empty: the system's choice
};

HttpAnswer http_get(const std::string& url, const HttpAsk& ask = {});

}  // namespace tarvel::test
