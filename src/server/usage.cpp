/*
 * Holds the help text as one constant block, which dispatch prints to standard output.
 */
#include "server/usage.hpp"

namespace tarvel::server {

// Nothing ties this text to the options examined in dispatch.cpp, so an option that is added,
// renamed or dropped must be changed in both places. The note on self-tests mirrors a rule there:
// they are looked for before --client is taken out, and only at the front. The internal
// --service-supervisor is not listed.
std::string usage_text() {
    // The raw string keeps spacing and line breaks as typed; it starts right behind the
    // parenthesis, so no blank line leads, and ends with its own newline.
    return R"(Usage: brovik-tarvel-server [--client <id>] [option]

Without an option the Server Manager window opens.

Window:
  --tray                     start the Server Manager in the notification area
  -h, --help                 print this text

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

}  // namespace tarvel::server
