#include "net/http_server.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <malloc.h>
#include <microhttpd.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "common/error.hpp"

namespace tarvel::net {
namespace {

// Few scrapers at a time, none kept waiting long: a slow or idle peer is dropped after
// the time-out and never holds more than its share of the connections.
constexpr unsigned CONNECTION_LIMIT = 16;
constexpr unsigned CONNECTIONS_PER_PEER = 4;
constexpr unsigned CONNECTION_TIMEOUT_SECONDS = 10;
constexpr std::size_t THREAD_STACK_BYTES = 256 * 1024;

// libmicrohttpd and the libraries it needs are loaded when the first server starts, so
// that the roles of the program that serve nothing never map them.
struct Microhttpd {
    decltype(&MHD_start_daemon) start_daemon;
    decltype(&MHD_stop_daemon) stop_daemon;
    decltype(&MHD_get_daemon_info) get_daemon_info;
    decltype(&MHD_get_connection_info) get_connection_info;
    decltype(&MHD_lookup_connection_value) lookup_connection_value;
    decltype(&MHD_create_response_from_buffer_with_free_callback_cls) create_response;
    decltype(&MHD_add_response_header) add_response_header;
    decltype(&MHD_queue_response) queue_response;
    decltype(&MHD_destroy_response) destroy_response;
};

template <typename Function>
void resolve(void* library, const char* name, Function& function) {
    void* address = ::dlsym(library, name);
    if (address == nullptr) {
        throw OSError(
            fmt::format("Cannot serve HTTP: {} has no {}", TARVEL_MICROHTTPD_SONAME, name));
    }
    std::memcpy(&function, &address, sizeof function);
}

Microhttpd load_microhttpd() {
    // Kept for the life of the process: its threads may run until exit.
    void* library = ::dlopen(TARVEL_MICROHTTPD_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        throw OSError(fmt::format("Cannot serve HTTP: {}; install the package that holds {}",
                                  ::dlerror(), TARVEL_MICROHTTPD_SONAME));
    }
    Microhttpd mhd{};
    resolve(library, "MHD_start_daemon", mhd.start_daemon);
    resolve(library, "MHD_stop_daemon", mhd.stop_daemon);
    resolve(library, "MHD_get_daemon_info", mhd.get_daemon_info);
    resolve(library, "MHD_get_connection_info", mhd.get_connection_info);
    resolve(library, "MHD_lookup_connection_value", mhd.lookup_connection_value);
    resolve(library, "MHD_create_response_from_buffer_with_free_callback_cls", mhd.create_response);
    resolve(library, "MHD_add_response_header", mhd.add_response_header);
    resolve(library, "MHD_queue_response", mhd.queue_response);
    resolve(library, "MHD_destroy_response", mhd.destroy_response);
    return mhd;
}

const Microhttpd& microhttpd() {
    static const Microhttpd mhd = load_microhttpd();
    return mhd;
}

std::uint32_t peer_address(MHD_Connection* connection) {
    const auto* info =
        microhttpd().get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    if (info == nullptr || info->client_addr == nullptr ||
        info->client_addr->sa_family != AF_INET) {
        return 0;
    }
    sockaddr_in address{};
    std::memcpy(&address, info->client_addr, sizeof address);
    return ntohl(address.sin_addr.s_addr);
}

void free_body(void* body) {
    delete static_cast<std::string*>(body);
}

// The server's thread has an allocator arena of its own, which would keep the peak of
// every answer for good: what an answer used goes back to the system once it is sent.
void request_completed(void*, MHD_Connection*, void**, MHD_RequestTerminationCode) {
    ::malloc_trim(0);
}

}  // namespace

struct HttpServer::Impl {
    HttpHandler handler;
    MHD_Daemon* daemon = nullptr;
    std::uint16_t port = 0;

    static MHD_Result access(void* cls, MHD_Connection* connection, const char* url,
                             const char* method, const char*, const char*, std::size_t* upload_size,
                             void** context) {
        // The first call only announces the request; a body, which no request here has,
        // would follow in further calls and is dropped.
        if (*context == nullptr) {
            *context = connection;
            return MHD_YES;
        }
        if (*upload_size != 0) {
            *upload_size = 0;
            return MHD_YES;
        }
        const char* accept = microhttpd().lookup_connection_value(connection, MHD_HEADER_KIND,
                                                                  MHD_HTTP_HEADER_ACCEPT);
        HttpReply reply;
        try {
            reply = static_cast<Impl*>(cls)->handler(HttpRequest{
                method, url, peer_address(connection), accept == nullptr ? "" : accept});
        } catch (const std::exception&) {
            reply = HttpReply{500, "text/plain; charset=utf-8", "Internal error\n"};
        }
        // The response owns the body from here on, so that a large one is never copied.
        auto* body = new std::string(std::move(reply.body));
        MHD_Response* response =
            microhttpd().create_response(body->size(), body->data(), &free_body, body);
        if (response == nullptr) {
            delete body;
            return MHD_NO;
        }
        const Microhttpd& mhd = microhttpd();
        mhd.add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
        const MHD_Result queued =
            mhd.queue_response(connection, static_cast<unsigned>(reply.status), response);
        mhd.destroy_response(response);
        return queued;
    }
};

HttpServer::HttpServer(const std::string& host, std::uint16_t port, HttpHandler handler)
    : impl_(std::make_unique<Impl>()) {
    impl_->handler = std::move(handler);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw ValueError(fmt::format("'{}' does not appear to be an IPv4 address.", host));
    }
    const Microhttpd& mhd = microhttpd();
    impl_->daemon = mhd.start_daemon(
        MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_AUTO, 0, nullptr, nullptr, &Impl::access,
        impl_.get(), MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_CONNECTION_LIMIT, CONNECTION_LIMIT,
        MHD_OPTION_PER_IP_CONNECTION_LIMIT, CONNECTIONS_PER_PEER, MHD_OPTION_CONNECTION_TIMEOUT,
        CONNECTION_TIMEOUT_SECONDS, MHD_OPTION_THREAD_STACK_SIZE, THREAD_STACK_BYTES,
        MHD_OPTION_NOTIFY_COMPLETED, &request_completed, nullptr, MHD_OPTION_END);
    if (impl_->daemon == nullptr) {
        throw OSError(fmt::format("Cannot serve HTTP on {} port {}", host, port));
    }
    impl_->port = mhd.get_daemon_info(impl_->daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
}

HttpServer::~HttpServer() {
    microhttpd().stop_daemon(impl_->daemon);
}

std::uint16_t HttpServer::port() const {
    return impl_->port;
}

}  // namespace tarvel::net
