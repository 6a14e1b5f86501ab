#pragma once
// Administration without a window: the Server Manager's client, folder and status
// operations as command-line options, through the same registry and service control
// the manager uses, so both keep the same rules.
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/client_context.hpp"

namespace tarvel::server {

// The client that the command line names, asked only by the commands that need one;
// throws ValueError "Invalid client identifier" when that client is unusable.
using ClientSource = std::function<core::ClientId()>;

// Runs the first administration option of the table (--list-clients, --add-client,
// --rename-client, --remove-client, --add-folder, --remove-folder, --list-folders,
// --status [--json]) found in the arguments. Returns its exit status, or none when no
// such option is present. Refusals print their text on the error stream and give 1, as
// does a wrong number of operands, after a usage line. A new client takes the language
// of the client of the command line.
std::optional<int> run_admin_command(const std::vector<std::string>& args,
                                     const ClientSource& client, std::ostream& out = std::cout,
                                     std::ostream& err = std::cerr);

}  // namespace tarvel::server
