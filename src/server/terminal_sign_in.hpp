#pragma once
// Signing a client in and out on a server without a display: the same exchange as the
// sign-in and sign-out dialogs, as prompts and lines on the terminal.
#include <chrono>
#include <functional>
#include <iosfwd>

#include "core/runtime/client_context.hpp"
#include "core/signin/sign_in_flow.hpp"

namespace tarvel::core {
class ConfigFact;
}

namespace tarvel::server {

using core::SIGN_IN_MAX_POLL_INTERVAL;
using core::SIGN_IN_POLL_INTERVAL;

struct Terminal {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
};

// Waits between two polls of the sign-in.
using Pause = std::function<void(std::chrono::seconds)>;

// Asks for the e-mail address, starts the sign-in, polls until the confirmation link
// was opened and stores the token in the settings. Returns 0 when the client is signed
// in; 1 when the backend refused, the token did not validate or the input ended, after
// printing why on the error stream.
int sign_in_on_terminal(core::ConfigFact& settings, const Terminal& terminal, const Pause& pause);

// Ends the session on the backend and empties the stored token whatever the backend
// answered. Returns 0, or 1 when the emptied token could not be saved.
int sign_out_on_terminal(core::ConfigFact& settings, const Terminal& terminal);

// The --auth-mode and --signout-mode roles for the client: log into its logs folder and
// run the flows above on the standard streams.
int run_terminal_sign_in(const core::ClientId& client);
int run_terminal_sign_out(const core::ClientId& client);

}  // namespace tarvel::server
