#pragma once
// Every call of the sign-in protocol with the backend, without any user interface, so
// that the engine, the reactivation and the sign-in dialog share one implementation.
// Backend failures become results: no transport error leaves these operations.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"

namespace tarvel::core {

class ConfigFact;

using NotifyFn = std::function<void(std::string_view title, std::string_view message)>;

struct Validation {
    bool server_reachable = false;
    bool token_valid = false;
    bool operator==(const Validation&) const = default;
};

struct InitiateResult {
    bool success = false;
    std::optional<std::string> activation_guid;
    std::optional<std::string> error;
};

struct PollResult {
    std::string outcome;  // "success", "pending", "rate_limit" or "error"
    std::optional<std::string> token;
    std::optional<std::string> error;
};

struct SaveResult {
    bool validated = false;
    std::optional<std::string> error;
};

// Shown by the sign-in dialog through the translation lookup.
inline constexpr std::string_view AUTH_ERROR_NETWORK = "auth_error_network";

class AuthApp {
  public:
    // Works on the current client's settings, made here.
    explicit AuthApp(NotifyFn notify = {});
    // Works on the given settings, which must outlive this object.
    explicit AuthApp(ConfigFact& settings, NotifyFn notify = {});
    ~AuthApp();
    AuthApp(const AuthApp&) = delete;
    AuthApp& operator=(const AuthApp&) = delete;

    ConfigFact& settings() { return *settings_; }

    // A stored token stays valid while the backend cannot be reached or answers
    // unexpectedly, so nobody is asked to sign in again for an outage.
    Validation validate_token();
    InitiateResult initiate_auth(std::string_view email);
    PollResult poll_token(std::string_view activation_guid);
    // Stores the token and the address, then runs `validation`.
    SaveResult save_and_validate_token(std::string_view token, std::string_view email);

    static std::optional<std::string> extract_error_message(const net::Response& response);

    // Set by validate_token: the backend declared the sign-in expired or inactive.
    bool activation_required = false;
    // The status of the last validation response; none before one or after a
    // transport error.
    std::optional<long> last_validation_http_status;
    // The kind name of the transport error of the last validation ("SSLError", ...);
    // none when the backend answered.
    std::optional<std::string> last_validation_error;
    // What save_and_validate_token validates with; the engine puts its own wrapped
    // validation here.
    std::function<Validation()> validation;

  private:
    net::Response request(std::string_view method, std::string_view path,
                          std::chrono::seconds timeout, net::Body body = {});
    bool has_token() const;
    Validation accept_validation(const net::Response& response);
    bool download_profiles();

    std::unique_ptr<ConfigFact> own_settings_;
    ConfigFact* settings_;
    NotifyFn notify_;
};

}  // namespace tarvel::core
