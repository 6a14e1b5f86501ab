#pragma once
// Helpers for the tests that run systemd as PID 1 of its own PID and mount namespaces.
#include <functional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tarvel::test {

// Runs a command inside the namespaces.
using NamespaceRun = std::function<ProcessResult(const std::vector<std::string>&)>;

// The first child of the process (the namespace's PID 1 below unshare --fork); -1 when
// it has none yet.
int first_child(int pid);

// Waits until systemd inside has reached its unit ("running" or "degraded"); false when
// it never gets there.
bool systemd_booted(const NamespaceRun& run);

}  // namespace tarvel::test
