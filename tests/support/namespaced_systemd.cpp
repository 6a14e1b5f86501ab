/*
 * Finds a process's first child through /proc and polls systemctl until systemd has finished
 * starting.
 */
#include "support/namespaced_systemd.hpp"

#include <fmt/format.h>

#include <chrono>
#include <sstream>

#include "support/temp_dir.hpp"

namespace tarvel::test {

using namespace std::chrono_literals;

int first_child(int pid) {
    std::istringstream children(read_file(fmt::format("/proc/{0}/task/{0}/children", pid)));
    int child = -1;
    children >> child;
    return child;
}

bool systemd_booted(const NamespaceRun& run) {
    return wait_until(
        [&] {
            // --wait blocks until startup ends, so timeout bounds one attempt at 30 seconds.
            const std::string state =
                run({"timeout", "30", "systemctl", "is-system-running", "--wait"}).out;
            // The output keeps its newline, hence the exact comparison with it.
            return state == "running\n" || state == "degraded\n";
        },
        60s);
}

}  // namespace tarvel::test
