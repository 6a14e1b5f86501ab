#pragma once
// What every backend call and resource lookup needs: the runtime resource folder,
// the device identifier, the common request headers and the logged request.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace tarvel::core {

class ConfigFact;

// What a caller of Utils::logged_request may give besides the method and the URL.
struct RequestOptions {
    // None: the common headers without a settings object (no token). Given headers are
    // sent as they are, without the common ones.
    std::optional<net::Headers> headers;
    net::Fields params;
    net::Body body;
    std::optional<std::chrono::seconds> connect_timeout;
    std::optional<std::chrono::seconds> read_timeout;
    bool verify = true;
    std::optional<std::uint64_t> max_body_bytes;
    net::BodySink sink;
};

class Utils {
  public:
    // $TARVEL_RESOURCE_DIR; <prefix>/share/brovik-tarvel when installed; the source
    // tree in a build tree.
    static std::filesystem::path get_runtime_base_dir();
    static std::filesystem::path resolve_runtime_path(
        std::initializer_list<std::string_view> parts);
    static std::filesystem::path get_icon_image_path(std::string_view name);

    // SHA-256 of the hardware node number in decimal (of the host name when there is
    // none): 64 lower-case hexadecimal digits, the same for every process and client.
    static std::string get_device_id();
    // BV-FROM-APP, BV-FROM-DEVICE-ID (per client for a client other than "default")
    // and, when the settings hold a token, Authorization "Bearer <token>".
    static net::Headers get_common_headers(const ConfigFact* settings = nullptr);
    // Sends one request and logs it by method, URL without query, status and duration;
    // a transport failure is logged by its kind and passed on. Throws ValueError
    // "Unsupported HTTP method: <method>" before sending for a method outside GET,
    // POST, PUT, PATCH, DELETE, HEAD and OPTIONS (any letter case). Requests of one
    // thread share one HTTP client, so connections are kept alive between them.
    static net::Response logged_request(std::string_view method, std::string_view url,
                                        const RequestOptions& options = {});
    // As logged_request, for a request made whole by the caller (its method one of those
    // above in upper case), which can send it again without copying its body.
    static net::Response logged_send(const net::Request& request);
};

}  // namespace tarvel::core
