/*
 * Measures how long the monitoring coordinator takes to refresh 100 clients. The registry is
 * filled first, and a status file is written under the id that each registration returned. One
 * coordinator then refreshes repeatedly, and the median of the timed passes becomes the figure.
 */
#include "monitor_bench.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <vector>

#include "core/clients/account_registry.hpp"
#include "core/monitoring/monitoring_coordinator.hpp"
#include "core/runtime/edition.hpp"

namespace tarvel::bench {
namespace fs = std::filesystem;

namespace {

constexpr int CLIENTS = 100;
constexpr int RUNS = 20;

void write_status(const std::string& id) {
    const nlohmann::ordered_json status{
        {"version", "1.2.2"},
        {"state", "idle"},
        {"heartbeat", "2026-03-14T09:30:00"},
        {"server_reachable", true},
        {"auth_valid", true},
        {"failed_files", 0},
        {"last_cycle", {{"success", 3}, {"failed", 0}}},
        {"statistics", {{"total_uploaded", 1000}, {"total_failed", 2}}},
        {"monitoring", {{"error_count", 1}, {"smtp", "ready"}}}};
    std::ofstream(core::get_status_file(id)) << status.dump(2);
}

}  // namespace

Figure monitor_cycle_ms_100_clients(const fs::path& work) {
    // The service manager's database exists, so every client reads "not installed".
    if (const char* scm = std::getenv("TARVEL_SCM_DIR")) {
        fs::create_directories(scm);
    }
    const core::AccountRegistry registry;
    // Clients already registered count towards the 100. The current size numbers the next one, so
    // an empty registry starts with "Client 0" and a root folder named "0".
    while (registry.accounts().size() < CLIENTS) {
        const auto id =
            registry
                .add(fmt::format("Client {}", registry.accounts().size()),
                     work / "monitor-roots" / std::to_string(registry.accounts().size()),
                     work / "monitor-legacy")
                .id;
        write_status(id);
    }
    core::MonitoringCoordinator coordinator;
    // This untimed pass keeps one-off work of the first gather out of the median.
    coordinator.refresh_clients();
    std::vector<double> runs;
    for (int i = 0; i < RUNS; ++i) {
        // Seconds become milliseconds here: a pass of 0.02 s is stored as 20.
        runs.push_back(seconds_of([&] { coordinator.refresh_clients(); }) * 1000.0);
    }
    note(fmt::format("{} clients, {} rows", CLIENTS, coordinator.client_metrics().size()));
    return {"monitor_cycle_ms_100_clients", median(runs), "ms", 50.0, Goal::AtMost};
}

}  // namespace tarvel::bench
