#pragma once
// The Server Manager needs administrator rights: the check, and the start of the
// program again through pkexec with the desktop's display.
#include <optional>
#include <string>
#include <vector>

namespace tarvel::manager {

inline constexpr const char* ADMIN_REQUIRED =
    "Administrator rights are required to manage the Brovik Tarvel service.";

// The command line that runs the program elevated: pkexec, env with the display's
// variables and the product's own, the program and its arguments.
std::vector<std::string> elevated_command(const std::string& program,
                                          const std::vector<std::string>& arguments);

// Runs the program elevated and waits for it. Its exit status; none when pkexec is
// missing, cannot start, or the prompt was declined or refused.
std::optional<int> relaunch_as_admin(const std::vector<std::string>& arguments);

}  // namespace tarvel::manager
