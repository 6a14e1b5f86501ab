#pragma once
// Signing a client in and out, whatever shows it: the e-mail confirmation exchange with
// the backend and the stored token, for the terminal prompts and the sign-in dialogs
// alike. What the person sees is the caller's; the texts come translated.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::core {

class ConfigFact;

// The wait before the first poll and between polls while nothing stands in the way.
inline constexpr std::chrono::seconds SIGN_IN_POLL_INTERVAL{3};
// Each "rate_limit" answer doubles the wait up to this.
inline constexpr std::chrono::seconds SIGN_IN_MAX_POLL_INTERVAL{60};

struct SignInEvents {
    // The confirmation mail is on its way; the translated text to show while waiting.
    std::function<void(const std::string& text)> waiting;
    // The backend asked to poll less often; its translated text.
    std::function<void(const std::string& text)> rate_limited;
    // Waits between two polls; false ends the sign-in as cancelled.
    std::function<bool(std::chrono::seconds)> pause;
};

struct SignInOutcome {
    bool signed_in = false;
    bool cancelled = false;
    // The translated text to show: "Signed in as ...", or why the sign-in failed.
    std::string text;
};

// Starts the sign-in for the address, polls until the confirmation link was opened,
// then stores and validates the token in the settings.
SignInOutcome sign_in(ConfigFact& settings, std::string_view email, const SignInEvents& events);

// "Sign-in failed: <the backend's reason>", translated; the reason may itself be a
// translation key.
std::string sign_in_failure_text(const ConfigFact& settings,
                                 const std::optional<std::string>& error);

// Ends the session on the backend and empties the stored token whatever the backend
// answered. Throws when the emptied token cannot be saved.
void sign_out(ConfigFact& settings);

// The settings' translation of the key with one placeholder; a translation whose
// placeholder is malformed gives way to the English text.
std::string translated(const ConfigFact& settings, std::string_view key, std::string_view english,
                       std::string_view value);

}  // namespace tarvel::core
