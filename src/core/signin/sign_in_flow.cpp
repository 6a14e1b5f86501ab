#include "core/signin/sign_in_flow.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "core/signin/auth_app.hpp"
#include "core/signin/session_manager.hpp"

namespace tarvel::core {
namespace {

// The backend's error texts may be translation keys ("auth_error_network"); any other
// text is shown as it came.
std::string error_text(const ConfigFact& settings, const std::optional<std::string>& error) {
    const std::string text = error.value_or("Authentication Failed");
    return settings.translate(text, text);
}

SignInOutcome failed(const ConfigFact& settings, const std::optional<std::string>& error) {
    return {false, false, sign_in_failure_text(settings, error)};
}

}  // namespace

std::string translated(const ConfigFact& settings, std::string_view key, std::string_view english,
                       std::string_view value) {
    try {
        return fmt::format(fmt::runtime(settings.translate(key, english)), value);
    } catch (const fmt::format_error&) {
        return fmt::format(fmt::runtime(english), value);
    }
}

std::string sign_in_failure_text(const ConfigFact& settings,
                                 const std::optional<std::string>& error) {
    return translated(settings, "terminal_sign_in_failed", "Sign-in failed: {}",
                      error_text(settings, error));
}

SignInOutcome sign_in(ConfigFact& settings, std::string_view email, const SignInEvents& events) {
    AuthApp auth(settings);
    const InitiateResult started = auth.initiate_auth(email);
    if (!started.success || !started.activation_guid) {
        return failed(settings, started.error);
    }
    events.waiting(translated(settings, "terminal_waiting",
                              "Check your mailbox {} and open the confirmation link. Waiting...",
                              email));

    // The interval only grows: once the backend said we poll too often, going back to
    // the shorter wait would only earn the next refusal.
    std::chrono::seconds interval = SIGN_IN_POLL_INTERVAL;
    std::optional<std::string> token;
    while (!token) {
        if (!events.pause(interval)) {
            return {false, true,
                    settings.translate("terminal_sign_in_cancelled", "Sign-in cancelled.")};
        }
        PollResult polled = auth.poll_token(*started.activation_guid);
        if (polled.outcome == "success" && polled.token) {
            token = std::move(polled.token);
        } else if (polled.outcome == "rate_limit") {
            events.rate_limited(error_text(settings, polled.error));
            interval = std::min(interval * 2, SIGN_IN_MAX_POLL_INTERVAL);
        } else if (polled.outcome != "pending") {
            return failed(settings, polled.error);
        }
    }

    const SaveResult saved = auth.save_and_validate_token(*token, email);
    if (!saved.validated) {
        return failed(settings, saved.error);
    }
    return {true, false, translated(settings, "terminal_signed_in", "Signed in as {}.", email)};
}

void sign_out(ConfigFact& settings) {
    // The backend's answer is logged by the session manager and never blocks the
    // sign-out: the token goes in any case.
    SessionManager(settings).deactivate_session();
    try {
        settings.set("AUTH", "oauth_token", "");
        settings.save_config();
    } catch (const std::exception& e) {
        log::error("Sign-out could not save the settings: {}", e.what());
        throw;
    }
    log::info("Signed out");
}

}  // namespace tarvel::core
