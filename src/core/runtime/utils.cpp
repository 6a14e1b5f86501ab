#include "core/runtime/utils.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <exception>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/constants.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/machine.hpp"
#include "platforms/base/process.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

// For a client "shop1" the result is the SHA-256 of "<device id>:shop1". Null settings, an empty
// id and "default" give the plain device id. Altering the joined text would change the identifier
// of each named client.
std::string device_header(const ConfigFact* settings) {
    const std::string device_id = Utils::get_device_id();
    if (settings == nullptr || settings->server_client_id.empty() ||
        settings->server_client_id == "default") {
        return device_id;
    }
    return crypto::sha256_hex(device_id + ":" + settings->server_client_id);
}

// An unreadable token counts as none: the request then goes out unauthenticated and
// the backend's answer says what is wrong.
std::string stored_token(const ConfigFact& settings) {
    try {
        return trimmed(settings.get("AUTH", "oauth_token", ""));
    } catch (const std::exception&) {
        return {};
    }
}

double milliseconds_since(std::chrono::steady_clock::time_point start) {
    // The steady clock is not moved by changes of the system time. The result keeps fractions:
    // 1500 microseconds give 1.5.
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

net::Response send(const net::Request& request) {
    // Each thread has its own client, made at its first request and destroyed when the thread
    // ends, so no lock is needed around it.
    thread_local net::HttpClient client;
    return client.send(request);
}

}  // namespace

fs::path Utils::get_runtime_base_dir() {
    // A variable that is set but empty counts as unset. Any other value is taken as it is, without
    // a check that the folder exists.
    if (const char* dir = std::getenv("TARVEL_RESOURCE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    std::error_code ec;
    // The first parent drops the program's name, the second "bin": /usr/bin/program leads to
    // /usr/share/brovik-tarvel.
    const fs::path installed =
        platform::executable_path().parent_path().parent_path() / "share" / "brovik-tarvel";
    if (fs::is_directory(installed, ec)) {
        return installed;
    }
    return TARVEL_SOURCE_DIR;
}

fs::path Utils::resolve_runtime_path(std::initializer_list<std::string_view> parts) {
    fs::path path = get_runtime_base_dir();
    for (const auto part : parts) {
        // Parts must be relative, since appending an absolute path would replace everything before
        // it.
        path /= part;
    }
    return path;
}

fs::path Utils::get_icon_image_path(std::string_view name) {
    return resolve_runtime_path({"resources", "icons", name});
}

std::string Utils::get_device_id() {
    // Worked out once per process, so a changed host name shows only after a restart.
    static const std::string device_id = [] {
        const auto node = platform::hardware_node();
        return crypto::sha256_hex(node ? std::to_string(*node) : platform::host_name());
    }();
    return device_id;
}

net::Headers Utils::get_common_headers(const ConfigFact* settings) {
    net::Headers headers{{"BV-FROM-APP", std::string(APP_NAME)},
                         {"BV-FROM-DEVICE-ID", device_header(settings)}};
    if (settings != nullptr) {
        if (const std::string token = stored_token(*settings); !token.empty()) {
            headers["Authorization"] = "Bearer " + token;
        }
    }
    return headers;
}

net::Response Utils::logged_request(std::string_view method, std::string_view url,
                                    const RequestOptions& options) {
    const auto verb = net::canonical_method(method);
    if (!verb) {
        throw ValueError(fmt::format("Unsupported HTTP method: {}", method));
    }
    return logged_send({.method = *verb,
                        .url = std::string(url),
                        .params = options.params,
                        .headers = options.headers ? *options.headers : get_common_headers(),
                        .body = options.body,
                        .connect_timeout = options.connect_timeout,
                        .read_timeout = options.read_timeout,
                        .verify = options.verify,
                        .max_body_bytes = options.max_body_bytes,
                        .sink = options.sink,
                        .on_sent = {},
                        .abort = {}});
}

net::Response Utils::logged_send(const net::Request& request) {
    const auto start = std::chrono::steady_clock::now();
    const std::string shown = net::safe_url(request.url);
    try {
        net::Response response = send(request);
        // Every response that comes back is logged at this level, whatever its status; judging the
        // status is left to the caller.
        log::info("HTTP {} {} -> {} in {:.1f}ms", request.method, shown, response.status,
                  milliseconds_since(start));
        return response;
    } catch (const std::exception& e) {
        log::error("HTTP {} {} failed after {:.1f}ms ({})", request.method, shown,
                   milliseconds_since(start), error_kind(e));
        // Passes on the same exception with its type intact, so callers can still tell the
        // failures apart.
        throw;
    }
}

}  // namespace tarvel::core
