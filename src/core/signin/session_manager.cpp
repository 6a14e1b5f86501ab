/*
 * Ends the client's session on the backend with a single POST. deactivate_session gets the address
 * from deactivate_url, builds the headers from the settings and passes both to send. Nothing is
 * retried: a failure is logged, printed as a console line and returned as false.
 */
#include "core/signin/session_manager.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <string_view>
#include <utility>

#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/utils.hpp"
#include "net/http_client.hpp"

namespace tarvel::core {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view DEACTIVATE_PATH = "/api/sessions/deactivate";
constexpr auto DEACTIVATE_TIMEOUT = 5s;
constexpr std::size_t MAX_BODY_CHARS = 200;

// Printed lines reach an operator watching the sign-out on a console.
void print_line(std::string_view line) {
    fmt::print("{}\n", line);
    // Output to a pipe or file is usually buffered in blocks, so without the flush the line could
    // show up only when the process ends.
    std::fflush(stdout);
}

// The first characters of a UTF-8 text, never cutting one in half.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_char = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // The count rises on starting bytes only. For count 2 and the text aéb, a and é bring seen
        // to 2, the second byte of é is passed over, and b returns the three bytes before it.
        if (starts_char && seen++ == count) {
            return text.substr(0, i);
        }
    }
    return text;
}

// A transport failure is an outcome here, like a refusal.
bool send(const std::string& url, net::Headers headers, bool verify) {
    net::Request request;
    request.method = "POST";
    request.url = url;
    request.headers = std::move(headers);
    request.connect_timeout = DEACTIVATE_TIMEOUT;
    request.read_timeout = DEACTIVATE_TIMEOUT;
    request.verify = verify;
    try {
        const net::Response response = net::HttpClient().send(request);
        if (response.status >= 200 && response.status <= 299) {
            log::info("Session deactivated ({})", response.status);
            print_line(fmt::format("[session] deactivated OK ({})", response.status));
            return true;
        }
        // The start of the body goes to the log alone; the console gets just the status.
        log::warning("Session deactivate failed HTTP {}: {}", response.status,
                     first_chars(response.body, MAX_BODY_CHARS));
        print_line(fmt::format("[session] deactivate failed HTTP {}", response.status));
        return false;
    } catch (const net::RequestException& e) {
        log::warning("Session deactivate request error: {}", e.what());
        print_line(fmt::format("[session] deactivate network error: {}", e.what()));
        return false;
    }
}

}  // namespace

std::string SessionManager::deactivate_url() const {
    try {
        std::string base = settings_.get("SETTINGS", "upload_url");
        if (base.empty()) {
            return {};
        }
        // One slash is dropped because DEACTIVATE_PATH brings its own.
        if (base.ends_with('/')) {
            base.pop_back();
        }
        return base + std::string(DEACTIVATE_PATH);
    } catch (const std::exception& e) {
        log::debug("Failed building deactivate URL: {}", e.what());
        return {};
    }
}

// False covers a skipped call, a refusal and an error alike; the log and the printed line tell
// them apart.
bool SessionManager::deactivate_session() {
    try {
        const std::string url = deactivate_url();
        if (url.empty()) {
            log::info("Session deactivate skipped: no base upload_url configured");
            print_line("[session] deactivate skipped (no upload_url)");
            return false;
        }
        net::Headers headers = Utils::get_common_headers(&settings_);
        // A missing header is taken to mean that no token is stored, and the call is skipped.
        if (!headers.contains("Authorization")) {
            log::info("Session deactivate skipped: no token present");
            print_line("[session] deactivate skipped (no token)");
            return false;
        }
        return send(url, std::move(headers), settings_.requests_verify());
    } catch (const std::exception& e) {
        // send handles net::RequestException itself; this catches other errors, such as one from
        // building the headers.
        log::warning("Unexpected error during session deactivate: {}", e.what());
        print_line(fmt::format("[session] deactivate unexpected error: {}", e.what()));
        return false;
    }
}

}  // namespace tarvel::core
