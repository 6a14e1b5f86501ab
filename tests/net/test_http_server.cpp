// The plain-HTTP server of the metrics endpoint, driven by the product's own HTTP client.
#include "net/http_server.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "net/http_client.hpp"

namespace tarvel::net {
namespace {

constexpr std::uint32_t LOOPBACK = 0x7f000001;

std::string failure_kind(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return std::string(e.kind());
    }
    return "(none)";
}

// Answers with what it was asked; "/fail" throws, "/large" answers a whole MiB.
class EchoServer {
  public:
    EchoServer()
        : server_("127.0.0.1", 0, [this](const HttpRequest& request) { return answer(request); }) {}

    std::string url(const std::string& target) const {
        return "http://127.0.0.1:" + std::to_string(server_.port()) + target;
    }
    std::vector<HttpRequest> seen() const {
        std::lock_guard lock(guard_);
        return seen_;
    }

  private:
    HttpReply answer(const HttpRequest& request) {
        {
            std::lock_guard lock(guard_);
            seen_.push_back(request);
        }
        if (request.path == "/fail") {
            throw std::runtime_error("the handler failed");
        }
        if (request.path == "/large") {
            return {200, "application/octet-stream", std::string(1 << 20, 'x')};
        }
        return {request.path == "/missing" ? 404 : 200, "text/x-echo",
                request.method + " " + request.path + " [" + request.accept + "]"};
    }

    mutable std::mutex guard_;
    std::vector<HttpRequest> seen_;
    HttpServer server_;
};

Response ask(const std::string& method, const std::string& url, const std::string& accept = "*/*") {
    Request request;
    request.method = method;
    request.url = url;
    request.headers["Accept"] = accept;
    request.connect_timeout = std::chrono::seconds(10);
    request.read_timeout = std::chrono::seconds(30);
    return HttpClient().send(request);
}

TEST(HttpServer, AnswersWithTheHandlersReplyAndShowsItTheRequestWithoutItsQuery) {
    EchoServer server;
    struct Case {
        std::string method;
        std::string target;
        std::string accept;
        long status;
        std::string content_type;
        std::string body;
    };
    // Every request names what it accepts: libcurl would send "*/*" otherwise, WinHTTP
    // nothing.
    const std::vector<Case> cases = {
        {"GET", "/metrics", "text/plain", 200, "text/x-echo", "GET /metrics [text/plain]"},
        {"GET", "/metrics?name=a&b=%20", "application/openmetrics-text", 200, "text/x-echo",
         "GET /metrics [application/openmetrics-text]"},
        {"POST", "/metrics", "*/*", 200, "text/x-echo", "POST /metrics [*/*]"},
        {"HEAD", "/metrics", "*/*", 200, "text/x-echo", ""},
        {"GET", "/missing", "*/*", 404, "text/x-echo", "GET /missing [*/*]"},
        {"GET", "/fail", "*/*", 500, "text/plain; charset=utf-8", "Internal error\n"},
    };
    for (const Case& c : cases) {
        const Response response = ask(c.method, server.url(c.target), c.accept);
        const std::string what = c.method + " " + c.target;
        EXPECT_EQ(response.status, c.status) << what;
        EXPECT_EQ(response.headers.at("Content-Type"), c.content_type) << what;
        EXPECT_EQ(response.body, c.body) << what;
    }
    const Response large = ask("GET", server.url("/large"));
    EXPECT_EQ(large.body, std::string(1 << 20, 'x'));
    for (const HttpRequest& request : server.seen()) {
        EXPECT_EQ(request.peer, LOOPBACK) << request.path;
    }
    EXPECT_EQ(server.seen().size(), cases.size() + 1);
}

TEST(HttpServer, RefusesAnAddressItCannotHaveAndListensNoLongerOnceItEnds) {
    const HttpHandler handler = [](const HttpRequest&) { return HttpReply{}; };
    EXPECT_EQ(failure_kind([&] { HttpServer("localhost", 0, handler); }), "ValueError");
    EXPECT_EQ(failure_kind([&] { HttpServer("127.0.0.256", 0, handler); }), "ValueError");
    std::string url;
    {
        const HttpServer first("127.0.0.1", 0, handler);
        EXPECT_EQ(failure_kind([&] { HttpServer("127.0.0.1", first.port(), handler); }), "OSError");
        url = "http://127.0.0.1:" + std::to_string(first.port()) + "/metrics";
        EXPECT_EQ(ask("GET", url).status, 200);
    }
    EXPECT_EQ(failure_kind([&] { ask("GET", url); }), "ConnectionError");
}

}  // namespace
}  // namespace tarvel::net
