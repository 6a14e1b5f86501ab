#include "server/terminal_sign_in.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "common/log.hpp"
#include "common/text.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/logging.hpp"
#include "core/signin/auth_app.hpp"
#include "core/signin/session_manager.hpp"

namespace tarvel::server {
namespace {

// A translation with one placeholder; a translation whose placeholder is malformed
// gives way to the English text rather than ending the dialog.
std::string translated(const core::ConfigFact& settings, std::string_view key,
                       std::string_view english, std::string_view value) {
    try {
        return fmt::format(fmt::runtime(settings.translate(key, english)), value);
    } catch (const fmt::format_error&) {
        return fmt::format(fmt::runtime(english), value);
    }
}

// The backend's error texts may be translation keys ("auth_error_network"); any other
// text is shown as it came.
std::string error_text(const core::ConfigFact& settings, const std::optional<std::string>& error) {
    const std::string text = error.value_or("Authentication Failed");
    return settings.translate(text, text);
}

int sign_in_failed(const core::ConfigFact& settings, const Terminal& terminal,
                   const std::optional<std::string>& error) {
    terminal.err << translated(settings, "terminal_sign_in_failed", "Sign-in failed: {}",
                               error_text(settings, error))
                 << std::endl;
    return 1;
}

// The first non-empty line; none when the input ends first.
std::optional<std::string> ask_email(const core::ConfigFact& settings, const Terminal& terminal) {
    std::string line;
    while (true) {
        terminal.out << settings.translate("terminal_email_prompt", "E-mail address: ")
                     << std::flush;
        if (!std::getline(terminal.in, line)) {
            return std::nullopt;
        }
        if (std::string email = trimmed(line); !email.empty()) {
            return email;
        }
    }
}

void sleep_for(std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
}

}  // namespace

int sign_in_on_terminal(core::ConfigFact& settings, const Terminal& terminal, const Pause& pause) {
    const std::optional<std::string> email = ask_email(settings, terminal);
    if (!email) {
        terminal.out << '\n';
        terminal.err << settings.translate("terminal_sign_in_cancelled", "Sign-in cancelled.")
                     << std::endl;
        return 1;
    }
    core::AuthApp auth(settings);
    const core::InitiateResult started = auth.initiate_auth(*email);
    if (!started.success || !started.activation_guid) {
        return sign_in_failed(settings, terminal, started.error);
    }
    terminal.out << translated(settings, "terminal_waiting",
                               "Check your mailbox {} and open the confirmation link. Waiting...",
                               *email)
                 << std::endl;

    // The interval only grows: once the backend said we poll too often, going back to
    // the shorter wait would only earn the next refusal.
    std::chrono::seconds interval = SIGN_IN_POLL_INTERVAL;
    std::optional<std::string> token;
    while (!token) {
        pause(interval);
        core::PollResult polled = auth.poll_token(*started.activation_guid);
        if (polled.outcome == "success" && polled.token) {
            token = std::move(polled.token);
        } else if (polled.outcome == "rate_limit") {
            terminal.out << error_text(settings, polled.error) << std::endl;
            interval = std::min(interval * 2, SIGN_IN_MAX_POLL_INTERVAL);
        } else if (polled.outcome != "pending") {
            return sign_in_failed(settings, terminal, polled.error);
        }
    }

    const core::SaveResult saved = auth.save_and_validate_token(*token, *email);
    if (!saved.validated) {
        return sign_in_failed(settings, terminal, saved.error);
    }
    terminal.out << translated(settings, "terminal_signed_in", "Signed in as {}.", *email)
                 << std::endl;
    return 0;
}

int sign_out_on_terminal(core::ConfigFact& settings, const Terminal& terminal) {
    // The outcome is already printed by the session manager, and never blocks the
    // sign-out: the token goes in any case.
    core::SessionManager(settings).deactivate_session();
    try {
        settings.set("AUTH", "oauth_token", "");
        settings.save_config();
    } catch (const std::exception& e) {
        log::error("Sign-out could not save the settings: {}", e.what());
        terminal.err << translated(settings, "terminal_sign_out_failed", "Sign-out failed: {}",
                                   e.what())
                     << std::endl;
        return 1;
    }
    log::info("Signed out");
    terminal.out << settings.translate("terminal_signed_out", "Signed out.") << std::endl;
    return 0;
}

namespace {

template <class Flow>
int run_for_current_client(std::string_view role, const Flow& flow) {
    try {
        core::ConfigFact settings;
        core::init_logging(settings.user_config_file);
        return flow(settings, Terminal{std::cin, std::cout, std::cerr});
    } catch (const std::exception& e) {
        std::cerr << role << " failed: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace

int run_terminal_sign_in() {
    return run_for_current_client("Sign-in", [](core::ConfigFact& settings, const Terminal& t) {
        return sign_in_on_terminal(settings, t, sleep_for);
    });
}

int run_terminal_sign_out() {
    return run_for_current_client("Sign-out", sign_out_on_terminal);
}

}  // namespace tarvel::server
