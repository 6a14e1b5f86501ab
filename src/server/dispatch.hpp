#pragma once
// The command line of the executable: which role this process plays.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clients/service_control.hpp"

namespace tarvel::server {

// The executable of the Server Manager, installed beside brovik-tarvel-server.
inline constexpr std::string_view MANAGER_EXECUTABLE = "brovik-tarvel-manager";

// The roles that need the window toolkit. Only the manager's executable links it, so
// the services never load a GUI library; the server's executable hands these roles to
// the manager's executable beside it.
struct WindowRoles {
    std::function<int(const std::filesystem::path& report)> self_test_ui;
    std::function<int(bool start_in_tray)> server_manager;
    // The sign-in and sign-out dialogs; without a display the terminal flows run instead.
    std::function<int()> sign_in;
    std::function<int()> sign_out;
};

// The window roles of the executable `brovik-tarvel-server`: each runs the manager's
// executable beside it in place of this process, with the same arguments.
WindowRoles manager_executable_roles();

// Examines the arguments (without the program name) in the fixed order of the roles
// and returns the process exit status.
int dispatch(std::vector<std::string> args, const WindowRoles& window = manager_executable_roles());

// One installer command for the client, named by its action word ("install",
// "remove", "stop-all", "remove-all", "install-all", "start", "stop"). Logs into the
// client's logs folder; an error is logged and printed as "Service <action word>
// failed: <error text>" and gives 1, else 0. The stop-all sequence gives each service
// stop_timeout to reach "stopped".
int _service_command(std::string_view action, const core::ClientId& client,
                     std::chrono::seconds stop_timeout = core::STOP_TIMEOUT);

}  // namespace tarvel::server
