/*
 * Holds the option table, the help and version texts, and the check that finds a mistyped option.
 * The check walks the arguments and uses the table's operand counts to step over values, so a
 * value with a single dash is not taken for an option. Table and help text are not derived from
 * each other, so a new option has to be entered in both by hand.
 */
#include "server/usage.hpp"

#include <algorithm>
#include <array>

#include "core/runtime/constants.hpp"

namespace tarvel::server {

namespace {

// The number is the most operands the check steps over. Set too low, an operand such as "-x" is
// reported as unknown; set too high, a mistyped single-dash option after the operands is
// swallowed. An option without an entry is refused before any role sees it.
constexpr auto KNOWN_OPTIONS = std::to_array<KnownOption>({
    {"--tray", 0},
    {"-h", 0},
    {"--help", 0},
    {"--version", 0},
    {"--client", 1},
    {"--service", 0},
    {"--monitoring-service", 0},
    {"--console", 0},
    {"--auth-mode", 0},
    {"--signout-mode", 0},
    {"--install-service", 0},
    {"--remove-service", 0},
    {"--start-service", 0},
    {"--stop-service", 0},
    {"--install-all-services", 0},
    {"--stop-all-services", 0},
    {"--remove-all-services", 0},
    {"--install-tray-task", 0},
    {"--remove-tray-task", 0},
    {"--start-auto-services", 0},
    {"--list-clients", 0},
    {"--add-client", 2},
    {"--rename-client", 2},
    {"--remove-client", 1},
    {"--add-folder", 3},
    {"--remove-folder", 2},
    {"--list-folders", 1},
    {"--status", 0},
    {"--json", 0},
    {"--self-test-monitoring", 1},
    {"--self-test-ui", 1},
    // Passed by the product itself: the service manager to a supervisor, the Server
    // Manager to the sign-in dialogs.
    {"--service-supervisor", 1},
    {"--config", 1},
    // Development mode of the settings.
    {"--dev", 0},
    {"--development", 0},
});

}  // namespace

// The span views an array of static lifetime, so callers may keep it.
std::span<const KnownOption> known_options() {
    return KNOWN_OPTIONS;
}

std::string usage_text() {
    // Printed as it stands, with its line breaks and indents. The text starts right behind the
    // parenthesis because a break there would print an empty first line.
    return R"(Usage: brovik-tarvel-server [--client <id>] [option]

Without an option the Server Manager window opens.

Window:
  --tray                     start the Server Manager in the notification area
  -h, --help                 print this text
  --version                  print the version

Roles:
  --service                  run the client's upload engine as a service (service manager only)
  --monitoring-service       run the monitoring service (service manager only)
  --console                  run the client's upload engine in this terminal
  --auth-mode                sign the client in
  --signout-mode             sign the client out

Installer commands:
  --install-service          register and start the client's service
  --remove-service           stop and remove the client's service
  --start-service            start the client's service
  --stop-service             stop the client's service
  --install-all-services     install and start the monitor and every client's service
  --stop-all-services        stop the monitor and every client's service
  --remove-all-services      remove the monitor and every client's service
  --install-tray-task        start the Server Manager in the tray when an administrator signs in
  --remove-tray-task         remove that start
  --start-auto-services      start every automatic service (the boot hook)

Administration:
  --list-clients
  --add-client <name> <upload root>
  --rename-client <client id> <name>
  --remove-client <client id>
  --add-folder <client id> <source folder> <upload folder>
  --remove-folder <client id> <mapping id>
  --list-folders <client id>
  --status [--json]

Self-tests (first argument only):
  --self-test-monitoring <report path>
  --self-test-ui <report path>

--client <id> selects the client (default: $TARVEL_CLIENT_ID, else "default").
)";
}

std::string version_text(std::string_view program) {
    return std::string(program) + " " + std::string(core::VERSION) + "\n";
}

std::optional<std::string> first_unknown_option(const std::vector<std::string>& args) {
    const auto options = known_options();
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // Words without a leading dash are passed over, stray ones too; this check judges options
        // only.
        if (!arg.starts_with('-')) {
            continue;
        }
        // The spelling must match whole: "--client=a" is unknown, and so is a lone "-".
        const auto known = std::find_if(options.begin(), options.end(),
                                        [&arg](const KnownOption& o) { return o.name == arg; });
        if (known == options.end()) {
            return arg;
        }
        // As the administration options read them: operands run up to the next "--".
        for (std::size_t taken = 0;
             taken < known->operands && i + 1 < args.size() && !args[i + 1].starts_with("--");
             ++taken) {
            // Leaves i on the last operand taken, and the outer loop then moves past it. With
            // "--add-client -x --json", "-x" is taken as an operand, "--json" ends the run after
            // one of two and is looked up itself, so nothing is reported. With "--list-clients -x"
            // no operand is allowed and "-x" is returned. Too few operands are no error here.
            ++i;
        }
    }
    return std::nullopt;
}

}  // namespace tarvel::server
