#pragma once
// The process that keeps one service of the service manager: it starts the service's
// command line, publishes its state, stops it on request and applies its failure
// actions. It is the executable's hidden role "--service-supervisor <name>".
#include <chrono>
#include <string_view>

namespace tarvel::platform {

// A service that has not ended this long after its last stop wait hint is killed.
inline constexpr std::chrono::milliseconds STOP_KILL_GRACE{30000};

struct SupervisorTimings {
    std::chrono::milliseconds stop_kill_grace = STOP_KILL_GRACE;
};

// Supervises the service until it has stopped for good; returns the exit status of the
// supervisor process (0, or 1 when the service could not be started).
int run_service_supervisor(std::string_view name, SupervisorTimings timings = {});

}  // namespace tarvel::platform
