#pragma once
// The Server Manager role: one instance per desktop session, administrators only, the
// daily log, the window and its main loop.
namespace tarvel::manager {

// Returns the exit status when the window has closed for good, another instance was
// asked to show itself, or the start was refused.
int run_manager(bool start_in_tray);

}  // namespace tarvel::manager
