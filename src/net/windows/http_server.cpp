// The plain-HTTP server over Winsock: a listening thread, and a thread per connection
// that reads one request head, answers it and closes. Few scrapers at a time, none kept
// waiting long: a connection beyond the limits is closed at once, and one that has not
// sent its whole request head within the time-out is dropped.
#include "net/http_server.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "common/text.hpp"

namespace tarvel::net {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned CONNECTION_LIMIT = 16;
constexpr unsigned CONNECTIONS_PER_PEER = 4;
constexpr auto CONNECTION_TIMEOUT = std::chrono::seconds(10);
// How long a wait lasts at most before the server's end is looked at again.
constexpr auto SLICE = std::chrono::milliseconds(200);
// No request of a scraper has a longer head.
constexpr std::size_t HEAD_LIMIT = 16 * 1024;

const char* reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 431:
            return "Request Header Fields Too Large";
        default:
            return status >= 500 ? "Internal Server Error" : "Unknown";
    }
}

// Whether the socket can be read within the slice.
bool readable(SOCKET socket) {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(socket, &ready);
    timeval limit{
        0, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(SLICE).count())};
    return select(0, &ready, nullptr, nullptr, &limit) > 0;
}

// The request line and the Accept header of a whole head; none when it does not parse.
std::optional<HttpRequest> parsed_head(const std::string& head, std::uint32_t peer) {
    const std::size_t line_end = head.find("\r\n");
    const std::string line = head.substr(0, line_end);
    const std::size_t first = line.find(' ');
    const std::size_t second = line.find(' ', first + 1);
    if (first == std::string::npos || second == std::string::npos || first == 0 ||
        !line.substr(second + 1).starts_with("HTTP/")) {
        return std::nullopt;
    }
    HttpRequest request;
    request.method = line.substr(0, first);
    const std::string target = line.substr(first + 1, second - first - 1);
    request.path = target.substr(0, target.find('?'));
    request.peer = peer;
    std::size_t at = line_end;
    while (at != std::string::npos && at + 2 < head.size()) {
        const std::size_t end = head.find("\r\n", at + 2);
        const std::string header = head.substr(at + 2, end - at - 2);
        const std::size_t colon = header.find(':');
        if (colon != std::string::npos && lower_ascii(header.substr(0, colon)) == "accept") {
            request.accept = std::string(trimmed_view(header.substr(colon + 1)));
        }
        at = end;
    }
    return request;
}

}  // namespace

struct HttpServer::Impl {
    HttpHandler handler;
    SOCKET listener = INVALID_SOCKET;
    std::uint16_t port = 0;
    std::atomic<bool> ending = false;
    // The handler answers one request at a time, as on the server's one thread on Linux.
    std::mutex handling;
    std::mutex guard;
    std::condition_variable idle;
    unsigned open = 0;
    std::map<std::uint32_t, unsigned> open_per_peer;
    std::thread accepting;

    void accept_loop() {
        while (!ending) {
            if (!readable(listener)) {
                continue;
            }
            sockaddr_in address{};
            int size = sizeof address;
            const SOCKET connection =
                accept(listener, reinterpret_cast<sockaddr*>(&address), &size);
            if (connection == INVALID_SOCKET) {
                continue;
            }
            const std::uint32_t peer = ntohl(address.sin_addr.s_addr);
            {
                std::lock_guard lock(guard);
                if (open >= CONNECTION_LIMIT || open_per_peer[peer] >= CONNECTIONS_PER_PEER) {
                    closesocket(connection);
                    continue;
                }
                ++open;
                ++open_per_peer[peer];
            }
            std::thread([this, connection, peer] {
                serve(connection, peer);
                closesocket(connection);
                std::lock_guard lock(guard);
                --open;
                if (--open_per_peer[peer] == 0) {
                    open_per_peer.erase(peer);
                }
                idle.notify_all();
            }).detach();
        }
    }

    // The head up to its empty line; none when the peer goes, stays silent too long or
    // sends more than a head may have.
    std::optional<std::string> read_head(SOCKET connection) {
        const auto deadline = Clock::now() + CONNECTION_TIMEOUT;
        std::string head;
        char buffer[4096];
        while (!ending && Clock::now() < deadline) {
            if (!readable(connection)) {
                continue;
            }
            const int count = recv(connection, buffer, sizeof buffer, 0);
            if (count <= 0) {
                return std::nullopt;
            }
            head.append(buffer, static_cast<std::size_t>(count));
            if (const std::size_t end = head.find("\r\n\r\n"); end != std::string::npos) {
                head.resize(end + 2);
                return head;
            }
            if (head.size() > HEAD_LIMIT) {
                return std::string();
            }
        }
        return std::nullopt;
    }

    void serve(SOCKET connection, std::uint32_t peer) {
        const std::optional<std::string> head = read_head(connection);
        if (!head) {
            return;
        }
        HttpReply reply;
        bool with_body = true;
        if (head->empty()) {
            reply = {431, "text/plain; charset=utf-8", "Request header fields too large\n"};
        } else if (const std::optional<HttpRequest> request = parsed_head(*head, peer)) {
            with_body = request->method != "HEAD";
            try {
                std::lock_guard lock(handling);
                reply = handler(*request);
            } catch (const std::exception&) {
                reply = HttpReply{500, "text/plain; charset=utf-8", "Internal error\n"};
            }
        } else {
            reply = {400, "text/plain; charset=utf-8", "Bad request\n"};
        }
        std::string answer = fmt::format(
            "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
            reply.status, reason(reply.status), reply.content_type, reply.body.size());
        if (with_body) {
            answer += reply.body;
        }
        std::string_view rest = answer;
        while (!rest.empty()) {
            const int sent = send(connection, rest.data(),
                                  static_cast<int>(std::min<std::size_t>(rest.size(), 1 << 20)), 0);
            if (sent <= 0) {
                return;
            }
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        // The peer reads the whole answer before the connection goes.
        shutdown(connection, SD_SEND);
    }
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, HttpHandler handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw ValueError(fmt::format("'{}' does not appear to be an IPv4 address.", host));
    }
    static const bool started = [] {
        WSADATA data{};
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    const SOCKET listener = started ? socket(AF_INET, SOCK_STREAM, IPPROTO_TCP) : INVALID_SOCKET;
    // No other socket may take the same port while this one has it.
    BOOL exclusive = TRUE;
    if (listener == INVALID_SOCKET ||
        setsockopt(listener, SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&exclusive), sizeof exclusive) != 0 ||
        bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, SOMAXCONN) != 0) {
        if (listener != INVALID_SOCKET) {
            closesocket(listener);
        }
        throw OSError(fmt::format("Cannot serve HTTP on {} port {}", host, port));
    }
    int size = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    impl_->listener = listener;
    impl_->port = ntohs(address.sin_port);
    impl_->accepting = std::thread([impl = impl_.get()] { impl->accept_loop(); });
}

HttpServer::~HttpServer() {
    impl_->ending = true;
    impl_->accepting.join();
    closesocket(impl_->listener);
    std::unique_lock lock(impl_->guard);
    impl_->idle.wait(lock, [&] { return impl_->open == 0; });
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

}  // namespace tarvel::net
