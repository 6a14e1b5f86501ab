/*
 * Runs sign-in and sign-out as a dialogue of text lines. The two run_ functions build the client's
 * settings, start logging and hand the settings with the standard streams to a flow, which reads
 * and writes only through the Terminal it is given. Sign-in asks for an address and leaves the
 * exchange to core::sign_in, which reports and waits through callbacks.
 */
#include "server/terminal_sign_in.hpp"

#include <iostream>
#include <istream>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include "common/text.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/logging.hpp"
#include "core/signin/sign_in_flow.hpp"

namespace tarvel::server {
namespace {

// The first non-empty line; none when the input ends first.
std::optional<std::string> ask_email(const core::ConfigFact& settings, const Terminal& terminal) {
    std::string line;
    while (true) {
        // The prompt ends without a line break, so it is flushed to show before the read blocks.
        terminal.out << settings.translate("terminal_email_prompt", "E-mail address: ")
                     << std::flush;
        if (!std::getline(terminal.in, line)) {
            return std::nullopt;
        }
        // A line that is empty after trimming brings the prompt again; only the end of the input
        // leaves without an address.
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
        // Ends the line on which the unanswered prompt still stands.
        terminal.out << '\n';
        terminal.err << settings.translate("terminal_sign_in_cancelled", "Sign-in cancelled.")
                     << std::endl;
        return 1;
    }
    const auto print = [&terminal](const std::string& text) { terminal.out << text << std::endl; };
    const core::SignInOutcome outcome =
        core::sign_in(settings, *email, {print, print, [&pause](std::chrono::seconds wait) {
                                             // Answers true once pause returns; no path here
                                             // answers false.
                                             pause(wait);
                                             return true;
                                         }});
    (outcome.signed_in ? terminal.out : terminal.err) << outcome.text << std::endl;
    return outcome.signed_in ? 0 : 1;
}

int sign_out_on_terminal(core::ConfigFact& settings, const Terminal& terminal) {
    try {
        core::sign_out(settings);
    } catch (const std::exception& e) {
        terminal.err << core::translated(settings, "terminal_sign_out_failed",
                                         "Sign-out failed: {}", e.what())
                     << std::endl;
        return 1;
    }
    terminal.out << settings.translate("terminal_signed_out", "Signed out.") << std::endl;
    return 0;
}

namespace {

// The settings live in this frame while the flow borrows them by reference. A failure to build
// them also lands in the catch, where no settings exist to translate with, hence the fixed English
// text.
template <class Flow>
int run_for_client(const core::ClientId& client, std::string_view role, const Flow& flow) {
    try {
        core::ConfigFact settings({}, nullptr, core::get_server_data_dir(client));
        core::init_logging(settings.user_config_file);
        return flow(settings, Terminal{std::cin, std::cout, std::cerr});
    } catch (const std::exception& e) {
        std::cerr << role << " failed: " << e.what() << std::endl;
        return 1;
    }
}

}  // namespace

int run_terminal_sign_in(const core::ClientId& client) {
    return run_for_client(client, "Sign-in", [](core::ConfigFact& settings, const Terminal& t) {
        return sign_in_on_terminal(settings, t, sleep_for);
    });
}

int run_terminal_sign_out(const core::ClientId& client) {
    return run_for_client(client, "Sign-out", sign_out_on_terminal);
}

}  // namespace tarvel::server
