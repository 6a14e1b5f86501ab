#pragma once
// The way into the termination watch for the requests that reach the process through
// the system rather than the console: the SCM's stop and shutdown controls.
#include "platforms/base/termination_watch.hpp"

namespace tarvel::platform {

// Queues the signal for the live watch when it takes that signal; false when no watch
// takes it. Returns at once, on whatever thread.
bool deliver_termination(TerminationSignal signal);

}  // namespace tarvel::platform
