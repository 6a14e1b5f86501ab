// The parts of the HTTP client that are the same on every system; the transport is
// net/linux (libcurl) or net/windows (WinHTTP), chosen by the build.
#include "net/http_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/text.hpp"

namespace tarvel::net {
namespace {

constexpr std::array<std::string_view, 7> METHODS = {"GET",    "POST", "PUT",    "PATCH",
                                                     "DELETE", "HEAD", "OPTIONS"};

}  // namespace

// Content-Type and content-type are one key, since neither sorts before the other; a prefix such
// as Accept sorts before Accept-Encoding.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return lower_ascii(x) < lower_ascii(y);
    });
}

nlohmann::ordered_json Response::json() const {
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        // Callers then handle this program's error type and need not know the parser's.
        throw JSONDecodeError(e.what());
    }
}

void Response::raise_for_status() const {
    // 404 reads "404 Client Error" and 503 "503 Server Error"; a redirect passes without an error.
    // The URL goes through safe_url because the message may end up in a log.
    if (status >= 400 && status < 600) {
        throw HTTPError(fmt::format("{} {} Error for url: {}", status,
                                    status < 500 ? "Client" : "Server", safe_url(url)));
    }
}

std::optional<std::string> canonical_method(std::string_view method) {
    const std::string upper = upper_ascii(method);
    if (std::find(METHODS.begin(), METHODS.end(), upper) == METHODS.end()) {
        return std::nullopt;
    }
    return upper;
}

Response HttpClient::send(const Request& request) {
    const auto method = canonical_method(request.method);
    if (!method) {
        throw ValueError(fmt::format("Unsupported HTTP method: {}", request.method));
    }
    // The request still holds the caller's spelling, such as "get", so the upper-case form travels
    // beside it.
    return perform(request, *method);
}

}  // namespace tarvel::net
