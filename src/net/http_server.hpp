#pragma once
// A small plain-HTTP server (libmicrohttpd on Linux, Winsock on Windows): one IPv4
// address and port, requests answered one at a time by a handler that sees the method,
// the path, the peer's address and the Accept header, and returns a whole reply. On
// Linux the library is loaded when the first server starts (OSError when the system
// has none).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace tarvel::net {

struct HttpRequest {
    std::string method;
    std::string path;        // without the query
    std::uint32_t peer = 0;  // IPv4 address in host byte order
    std::string accept;
};

struct HttpReply {
    int status = 200;
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

class HttpServer {
  public:
    // Listens at once on host (dotted IPv4) and port (0: one the system chooses);
    // throws OSError when the address cannot be bound.
    HttpServer(const std::string& host, std::uint16_t port, HttpHandler handler);
    // Stops listening and waits for the requests under way.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    std::uint16_t port() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::net
