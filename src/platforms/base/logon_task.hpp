#pragma once
// The task that starts a program whenever an administrator signs in to the desktop.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvel::platform {

struct LogonTask {
    std::string name;
    std::string description;
    std::filesystem::path program;
    std::vector<std::string> arguments;
    // How long after the sign-in the program starts.
    std::chrono::seconds delay{0};
};

// Creates the task or replaces the one of that name.
void install_logon_task(const LogonTask& task);
// Nothing when there is no task of that name.
void remove_logon_task(const std::string& name);
bool logon_task_installed(const std::string& name);

}  // namespace tarvel::platform
