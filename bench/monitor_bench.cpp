/*
 * Measures what gathering 100 clients' state costs, what one metrics scrape costs and how much
 * memory the metrics endpoint adds. Each figure first fills the shared client registry, then
 * drives a MonitoringCoordinator, either in this process or, for memory, in child processes that
 * run run_monitor_rss_child. The saved settings file is the switch between endpoint on and off: it
 * has to be written before a coordinator reloads, and the figures that turn the endpoint on save
 * it as off again at the end. Samples are reduced to a median and returned with an upper limit as
 * the goal.
 */
#include "monitor_bench.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

#include "core/clients/account_registry.hpp"
#include "core/monitoring/monitoring_coordinator.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/edition.hpp"
#include "support/http_get.hpp"
#include "support/reserved_port.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::bench {
namespace fs = std::filesystem;

namespace {

constexpr int CLIENTS = 100;
constexpr int RUNS = 20;
constexpr int SCRAPES = 50;
constexpr int RSS_RUNS = 5;
constexpr int RSS_SCRAPES = 200;
constexpr const char* OPENMETRICS = "application/openmetrics-text;version=1.0.0";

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
    std::ofstream(core::get_status_file(core::ClientId(id))) << status.dump(2);
}

// 100 registered clients, each with a status file, once per run.
void register_clients(const fs::path& work) {
    // The service manager's database exists, so every client reads "not installed".
    if (const char* scm = std::getenv("TARVEL_SCM_DIR")) {
        fs::create_directories(scm);
    }
    const core::AccountRegistry registry;
    // Counts the accounts already registered, so a later figure finds 100 and adds nothing. The
    // current size also makes each name and root distinct, from "Client 0" to "Client 99".
    while (registry.accounts().size() < CLIENTS) {
        const auto id =
            registry
                .add(fmt::format("Client {}", registry.accounts().size()),
                     work / "monitor-roots" / std::to_string(registry.accounts().size()),
                     work / "monitor-legacy")
                .id;
        write_status(id);
    }
}

// The general settings with only the metrics endpoint on, or nothing at all.
void save_metrics_settings(bool on, std::uint16_t port) {
    core::monitoring_settings::Sections sections = core::monitoring_settings::defaults();
    sections["METRICS"]["enabled"] = on ? "true" : "false";
    // The port is saved even when the endpoint is off, though only the enabled key decides whether
    // it is served.
    sections["METRICS"]["port"] = std::to_string(port);
    core::monitoring_settings::save(core::application_settings::settings_path(), sections);
}

std::string metrics_url(std::uint16_t port) {
    return fmt::format("http://127.0.0.1:{}{}", port, core::METRICS_PATH);
}

// A coordinator as the monitor service runs it, with its settings applied and the
// clients gathered, without the update check of a whole cycle.
void gather(core::MonitoringCoordinator& coordinator) {
    coordinator.reload();
    coordinator.refresh_clients();
    coordinator.write_status();
}

}  // namespace

Figure monitor_cycle_ms_100_clients(const fs::path& work) {
    register_clients(work);
    core::MonitoringCoordinator coordinator;
    // An untimed first gather, so that the 20 samples measure repeated gathers and not the first
    // one of a new coordinator.
    coordinator.refresh_clients();
    std::vector<double> runs;
    for (int i = 0; i < RUNS; ++i) {
        runs.push_back(seconds_of([&] { coordinator.refresh_clients(); }) * 1000.0);
    }
    note(fmt::format("{} clients, {} rows", CLIENTS, coordinator.client_metrics().size()));
    return {"monitor_cycle_ms_100_clients", median(runs), "ms", 50.0, Goal::AtMost};
}

Figure metrics_scrape_ms_100_clients(const fs::path& work) {
    register_clients(work);
    const std::uint16_t port = test::unused_tcp_port();
    save_metrics_settings(true, port);
    core::MonitoringCoordinator coordinator;
    gather(coordinator);
    // The port was only found unused earlier, not held by this code, so a failed start is reported
    // here with its state and not as a failed scrape.
    if (coordinator.metrics_state() != "listening") {
        throw std::runtime_error("the metrics endpoint did not start: " +
                                 coordinator.metrics_state());
    }
    const std::string url = metrics_url(port);
    test::HttpAnswer answer;
    std::vector<double> runs;
    // 51 requests give 50 samples, because request 0 is checked but not recorded.
    for (int i = 0; i < SCRAPES + 1; ++i) {
        const double seconds = seconds_of([&] {
            answer = test::http_get(url, {"GET", OPENMETRICS, ""});
        });
        // Checked outside the timed lambda, so a bad answer stops the figure without the check
        // adding to the sample.
        if (answer.status != 200) {
            throw std::runtime_error(fmt::format("the scrape answered {}", answer.status));
        }
        if (i > 0) {  // the first one warms the connection set-up up
            runs.push_back(seconds * 1000.0);
        }
    }
    save_metrics_settings(false, port);
    note(fmt::format("{} clients, {} bytes of OpenMetrics per scrape, median of {}", CLIENTS,
                     answer.body.size(), SCRAPES));
    return {"metrics_scrape_ms_100_clients", median(runs), "ms", 5.0, Goal::AtMost};
}

Figure monitor_metrics_rss_mib(const fs::path& work) {
    register_clients(work);
    const test::TempDir dir;
    const std::uint16_t port = test::unused_tcp_port();
    std::vector<double> on;
    std::vector<double> off;
    for (int run = 0; run < RSS_RUNS; ++run) {
        for (const bool endpoint : {false, true}) {
            // Saved before the child starts, because the child takes on or off from the settings
            // alone; its argument carries just the port.
            save_metrics_settings(endpoint, port);
            const fs::path output = dir / "child.txt";
            run_program({(executable_dir() / "tarvel-bench").string(),
                         std::string(MONITOR_RSS_CHILD_FLAG), std::to_string(port)},
                        output);
            std::ifstream in(output);
            std::string word;
            long kib = 0;
            in >> word >> kib;
            // Empty or malformed output leaves the word wrong or kib at 0, so a child that printed
            // no figure cannot enter the medians as a sample.
            if (word != "RSS_KIB" || kib == 0) {
                throw std::runtime_error("the monitor's memory was not measured");
            }
            (endpoint ? on : off).push_back(static_cast<double>(kib));
        }
    }
    save_metrics_settings(false, port);
    note(
        fmt::format("VmRSS of the coordinator over {} clients: {:.0f} KiB with the endpoint "
                    "off, {:.0f} KiB on after {} scrapes (medians of {})",
                    CLIENTS, median(off), median(on), RSS_SCRAPES, RSS_RUNS));
    // The medians are in KiB, so 51200 off and 51712 on give 512 / 1024 = 0.5 MiB. Noise can make
    // the difference negative, which still meets an at-most goal.
    return {"monitor_metrics_rss_mib", (median(on) - median(off)) / 1024.0, "MiB", 1.0,
            Goal::AtMost};
}

// Both sides scrape: with the endpoint off the requests are refused, so that what the
// HTTP client itself keeps counts on both.
int run_monitor_rss_child(const std::vector<std::string>& args) {
    if (args.size() != 1) {
        fmt::print(stderr, "{} PORT\n", MONITOR_RSS_CHILD_FLAG);
        return 2;
    }
    const std::string url = metrics_url(static_cast<std::uint16_t>(std::stoi(args[0])));
    core::MonitoringCoordinator coordinator;
    // The first gather applies the saved settings, so an enabled endpoint is started before the
    // scrapes begin.
    for (int cycle = 0; cycle < 3; ++cycle) {
        gather(coordinator);
    }
    for (int i = 0; i < RSS_SCRAPES; ++i) {
        // The answer is dropped unchecked, since requiring status 200 would fail each child whose
        // endpoint is off.
        test::http_get(url, {"GET", OPENMETRICS, ""});
    }
    gather(coordinator);
    // The parent reads the first word and the number after it, so this line must stay the first
    // output and keep its RSS_KIB label.
    fmt::print("RSS_KIB {}\n", rss_kib());
    return 0;
}

}  // namespace tarvel::bench
