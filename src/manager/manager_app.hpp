#pragma once
// The Server Manager role: one instance per desktop session, administrators only, the
// daily log, the window and its main loop.
#include <functional>
#include <optional>

namespace tarvel::manager {

// Without administrator rights: the relaunch's exit status, or, when it was refused or
// failed, the administrator-rights box over a hidden window and 0.
int refuse_without_administrator(const std::function<std::optional<int>()>& relaunch);

// Returns the exit status when the window has closed for good, another instance was
// asked to show itself, or the start was refused.
int run_manager(bool start_in_tray);

}  // namespace tarvel::manager
