#include "core/signin/auth_app.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/utils.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr auto BACKEND_TIMEOUT = 30s;
constexpr auto POLL_TIMEOUT = 8s;
constexpr std::size_t MAX_PLAIN_MESSAGE_CHARS = 160;
constexpr std::string_view TOO_MANY_ATTEMPTS = "Too many attempts. Please wait and try again.";
constexpr std::string_view AUTH_FAILED = "Authentication Failed";
constexpr std::array<std::string_view, 6> ACTIVATION_MARKERS{
    "session_expired", "activation_required", "session_inactive",
    "session expired", "not activated",       "session not active"};

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// Counts the bytes that start a UTF-8 character by skipping continuation bytes, which have the
// form 10xxxxxx: é is the bytes C3 A9 and counts once.
std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    }));
}

// The body as JSON; a body that is not JSON counts as an empty object.
json body_json(const net::Response& response) {
    json value = json::parse(response.body, nullptr, false);
    return value.is_discarded() ? json::object() : value;
}

std::string text_member(const json& body, const char* name) {
    if (body.is_object() && body.contains(name) && body[name].is_string()) {
        return body[name].get<std::string>();
    }
    return {};
}

// A null stamp counts as the empty text; other values by their JSON text.
std::string stamp_text(const json& value) {
    if (value.is_null()) {
        return {};
    }
    return value.is_string() ? value.get<std::string>() : value.dump();
}

// A 401 is enough by itself. Any other status needs a marker in one of the three texts: a 403 with
// the code SESSION_EXPIRED gives true, one that says just Forbidden gives false.
bool names_activation(long status, const json& body) {
    if (status == 401) {
        return true;
    }
    const std::string text =
        lower_ascii(fmt::format("{} {} {}", text_member(body, "error"), text_member(body, "code"),
                                text_member(body, "message")));
    return std::any_of(ACTIVATION_MARKERS.begin(), ACTIVATION_MARKERS.end(),
                       [&](std::string_view marker) { return contains(text, marker); });
}

}  // namespace

// The lambda holds this, so the object must stay where it was built. own_settings_ is declared
// before settings_, which lets settings_ take its address here.
AuthApp::AuthApp(NotifyFn notify)
    : validation([this] { return validate_token(); }),
      own_settings_(std::make_unique<ConfigFact>()),
      settings_(own_settings_.get()),
      notify_(std::move(notify)) {}

AuthApp::AuthApp(ConfigFact& settings, NotifyFn notify)
    : validation([this] { return validate_token(); }),
      settings_(&settings),
      notify_(std::move(notify)) {}

// Defined here because destroying the unique_ptr needs the complete ConfigFact, which the header
// only declares.
AuthApp::~AuthApp() = default;

bool AuthApp::has_token() const {
    return !settings_->get("AUTH", "oauth_token").empty();
}

net::Response AuthApp::request(std::string_view method, std::string_view path,
                               std::chrono::seconds timeout, net::Body body) {
    const std::string url = settings_->get("SETTINGS", "upload_url") + std::string(path);
    RequestOptions options;
    options.headers = Utils::get_common_headers(settings_);
    options.body = std::move(body);
    options.connect_timeout = timeout;
    options.read_timeout = timeout;
    options.verify = settings_->requests_verify();
    return Utils::logged_request(method, url, options);
}

Validation AuthApp::validate_token() {
    log::info("validating oauth token");
    last_validation_http_status.reset();
    last_validation_error.reset();
    if (settings_->get("SETTINGS", "upload_url").empty()) {
        return {false, false};
    }
    try {
        const net::Response response = request("GET", "/api/auth/validate", BACKEND_TIMEOUT);
        last_validation_http_status = response.status;
        return accept_validation(response);
    } catch (const net::ConnectionError& e) {
        log::error("Network error during validation: {}", e.what());
        last_validation_error = error_kind(e);
    } catch (const net::Timeout& e) {
        log::error("Network error during validation: {}", e.what());
        last_validation_error = error_kind(e);
    } catch (const net::RequestException& e) {
        log::error("Request error during validation: {}", e.what());
        last_validation_error = error_kind(e);
    }
    // activation_required keeps its earlier value after a transport error;
    // ActivationRecovery::tick asks for server_reachable as well before it starts a request on it.
    return {false, has_token()};
}

// Sorts the answer by what it proves about the token. A 503 proves nothing, so a stored token
// stays valid; a 401 or 403 rejects it; other codes such as 404 or 429 are treated like an outage.
Validation AuthApp::accept_validation(const net::Response& response) {
    const long status = response.status;
    if (status >= 500) {
        return {false, has_token()};
    }
    // Without a token an answer below 500 only shows that the server is there; a 401 is then no
    // sign of an expired sign-in and must not raise activation_required.
    if (!has_token()) {
        return {true, false};
    }
    if (status == 401 || status == 403) {
        activation_required = names_activation(status, body_json(response));
        log::warning("Authentication validation rejected (HTTP {}); uploads paused", status);
        return {true, false};
    }
    if (status != 200) {
        log::warning("Authentication validation temporarily unavailable (HTTP {})", status);
        return {false, true};
    }
    activation_required = false;
    const json body = body_json(response);
    if (!body.is_object() || !body.contains("profileTimeStamp")) {
        return {true, true};
    }
    // A stamp of null gives the empty text and so no download; a number such as 5 is compared as
    // the text 5.
    const std::string stamp = stamp_text(body["profileTimeStamp"]);
    const std::string stored = settings_->get("AUTH", "profileTimeStamp");
    if (stamp.empty() || stamp == stored) {
        return {true, true};
    }
    log::info("profileTimeStamp changed from {} to {}", stored, stamp);
    if (!download_profiles()) {
        // The stored stamp stays, so the next validation tries the download again.
        log::warning("Skipping timestamp update because profile download failed");
        return {true, true};
    }
    // Stored only after the download has succeeded, so the stamp does not claim profiles that were
    // not fetched. A failing save is logged and the token still counts as valid.
    settings_->set("AUTH", "profileTimeStamp", stamp);
    try {
        settings_->save_config();
    } catch (const std::exception& e) {
        log::warning("Failed to save profileTimeStamp to user config: {}", e.what());
    }
    return {true, true};
}

bool AuthApp::download_profiles() {
    log::info("Downloading profile configuration...");
    if (settings_->get("SETTINGS", "upload_url").empty()) {
        log::warning("No upload_url configured; skipping profile download.");
        return false;
    }
    try {
        const net::Response response =
            request("GET", "/api/configuration/profiles", BACKEND_TIMEOUT);
        if (response.status != 200) {
            log::warning("Failed to download profiles: HTTP {}", response.status);
            return false;
        }
        const fs::path path = settings_->user_config_file.parent_path() / "profiles.xml";
        atomic_write(path, [&](std::ostream& out) { out << response.body; });
        log::info("Profiles saved to {}", path_text(path));
        return true;
    } catch (const std::exception& e) {
        log::error("Error downloading profiles: {}", e.what());
        return false;
    }
}

// For a JSON object the first non-empty text of message, error and detail wins, and an object
// without one gives nothing rather than its raw JSON. Any other body, a JSON array included, is
// treated as plain text.
std::optional<std::string> AuthApp::extract_error_message(const net::Response& response) {
    const json body = json::parse(response.body, nullptr, false);
    if (body.is_object()) {
        for (const char* name : {"message", "error", "detail"}) {
            if (std::string text = text_member(body, name); !text.empty()) {
                return text;
            }
        }
        return std::nullopt;
    }
    const std::string_view text = trimmed_view(response.body);
    if (text.empty()) {
        return std::nullopt;
    }
    const std::string folded = lower_ascii(text);
    // Tested before the length, so even a long page that speaks of too many attempts becomes the
    // short fixed sentence.
    if (contains(folded, "too many") && contains(folded, "attempt")) {
        return std::string(TOO_MANY_ATTEMPTS);
    }
    // 159 characters still pass and 160 do not, which keeps long error pages out of a message.
    if (character_count(text) < MAX_PLAIN_MESSAGE_CHARS) {
        return std::string(text);
    }
    return std::nullopt;
}

InitiateResult AuthApp::initiate_auth(std::string_view email) {
    try {
        const net::Response response = request("POST", "/api/auth/initiate", BACKEND_TIMEOUT,
                                               net::JsonBody{json{{"Email", std::string(email)}}});
        if (response.status >= 400) {
            return {false, std::nullopt,
                    extract_error_message(response).value_or(std::string(AUTH_FAILED))};
        }
        const std::string guid = text_member(body_json(response), "activationGuid");
        if (guid.empty()) {
            return {false, std::nullopt, "Invalid Response"};
        }
        return {true, guid, std::nullopt};
    } catch (const net::ConnectionError&) {
        return {false, std::nullopt, std::string(AUTH_ERROR_NETWORK)};
    } catch (const net::Timeout&) {
        return {false, std::nullopt, std::string(AUTH_ERROR_NETWORK)};
    } catch (const net::RequestException& e) {
        // A 429 that arrives as a response is handled by the status check above; this looks for
        // the code in the text of an exception.
        const bool rate_limited = contains(e.what(), "429");
        return {false, std::nullopt, std::string(rate_limited ? TOO_MANY_ATTEMPTS : AUTH_FAILED)};
    }
}

PollResult AuthApp::poll_token(std::string_view activation_guid) {
    try {
        const net::Response response =
            request("GET", fmt::format("/api/auth/token?guid={}", activation_guid), POLL_TIMEOUT);
        // Has to come before the general check for 400 and up, which would turn a 429 into error;
        // ActivationRecovery ends its request on rate_limit but polls on after error.
        if (response.status == 429) {
            return {"rate_limit", std::nullopt, "Too many attempts. Cooling down..."};
        }
        if (response.status >= 400) {
            const auto message = extract_error_message(response);
            // A 400 with this text means that the customer has not confirmed yet, so it is
            // reported as waiting and not as a failure.
            if (response.status == 400 && message &&
                contains(lower_ascii(*message), "not yet completed")) {
                return {"pending", std::nullopt, std::nullopt};
            }
            return {"error", std::nullopt, message.value_or("Authentication Error")};
        }
        if (std::string token = text_member(body_json(response), "token"); !token.empty()) {
            return {"success", std::move(token), std::nullopt};
        }
        return {"pending", std::nullopt, std::nullopt};
    } catch (const net::RequestException&) {
        return {"error", std::nullopt, std::string(AUTH_ERROR_NETWORK)};
    }
}

SaveResult AuthApp::save_and_validate_token(std::string_view token, std::string_view email) {
    // The settings are changed before validating, since validate_token checks for the token there
    // and builds its request from them.
    settings_->set("AUTH", "oauth_token", token);
    settings_->set("AUTH", "email", email);
    try {
        // A failed write does not stop the sign-in; the token is in memory and can still be
        // validated.
        settings_->save_config();
    } catch (const std::exception& e) {
        log::warning("Failed saving config: {}", e.what());
    }
    if (!validation().token_valid) {
        return {false, "Token validation failed. Please retry."};
    }
    log::info("Token validation succeeded (length={})", character_count(token));
    return {true, std::nullopt};
}

}  // namespace tarvel::core
