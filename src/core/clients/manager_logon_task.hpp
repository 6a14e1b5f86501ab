#pragma once
// The task that starts the Server Manager in the notification area whenever an
// administrator signs in; the installer commands create and delete it.
#include <chrono>
#include <filesystem>
#include <string_view>

#include "platforms/base/logon_task.hpp"
#include "platforms/base/process.hpp"

namespace tarvel::core::logon_task {

inline constexpr std::string_view TASK_NAME = "Brovik Tarvel Server Manager";
inline constexpr std::string_view TASK_DESCRIPTION =
    "Shows Brovik Tarvel Server status in the notification area for administrators.";
inline constexpr std::string_view TRAY_OPTION = "--tray";
inline constexpr std::chrono::seconds START_DELAY{15};

// The task that starts the program with TRAY_OPTION.
platform::LogonTask definition(const std::filesystem::path& program = platform::executable_path());

// Creates the task or replaces an existing one.
void install(const std::filesystem::path& program = platform::executable_path());
// Nothing when there is no task.
void remove();
bool is_installed();

}  // namespace tarvel::core::logon_task
