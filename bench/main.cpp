// Runs the benchmarks and prints one "BENCH <name> <value> <unit>" line per figure,
// each followed by its verdict against its target. Names given on the command line
// run only those figures; "--large" runs the figures of a million waiting files,
// which take a quarter of an hour and several GiB of disk.
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "core/runtime/logging.hpp"
#include "engine_bench.hpp"
#include "import_bench.hpp"
#include "mail_bench.hpp"
#include "monitor_bench.hpp"
#include "snmp_bench.hpp"
#include "staging_bench.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "upload_bench.hpp"

namespace {
namespace fs = std::filesystem;
using namespace tarvel;

constexpr const char* TOKEN = "bench-upload-token";
constexpr std::uintmax_t BACKEND_SPACE = 1024ull * 1024 * 1024;
constexpr std::size_t WAITING_FILES = 100'000;
constexpr std::size_t WAITING_FILES_LARGE = 1'000'000;
constexpr std::string_view LARGE_FLAG = "--large";

// The backend writes every upload to its archive; on a disk, the write-back of earlier
// runs lands in later ones and its noise swamps the difference between the clients.
// So it keeps its data in memory where there is room for it.
std::unique_ptr<test::Standin> start_backend(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args{"--token", TOKEN};
    args.insert(args.end(), extra.begin(), extra.end());
    std::error_code ec;
    // On failure fs::space sets available to the largest uintmax_t, which would pass the
    // comparison, so the error code has to be checked as well. A machine without /dev/shm thus
    // falls back to the disk.
    const bool in_memory = fs::space("/dev/shm", ec).available >= BACKEND_SPACE && !ec;
    if (!in_memory) {
        bench::note("the backend stores on disk (no room in /dev/shm): expect noisy uploads");
        return std::make_unique<test::Standin>(args);
    }
    // Holds only while the backend is being constructed: the old TMPDIR is back when this function
    // returns, so the work folders of the benchmarks do not move into memory with it.
    const test::ScopedEnv tmpdir("TMPDIR", "/dev/shm");
    return std::make_unique<test::Standin>(args);
}

// The Windows build that windows_upload_ratio runs under Wine: TARVEL_WINDOWS_BUILD
// (`make bench` gives it), else build-windows in the source tree.
fs::path windows_build() {
    // A variable that is set but empty counts as unset; otherwise it would give an empty path
    // instead of the default folder.
    const char* folder = std::getenv("TARVEL_WINDOWS_BUILD");
    return folder != nullptr && *folder != '\0' ? fs::path(folder)
                                                : fs::path(TARVEL_SOURCE_DIR) / "build-windows";
}

// Logging as the service has it: INFO records into a daily file.
void start_logging(const fs::path& folder) {
    fs::create_directories(folder);
    core::init_logging(folder / "user.ini");
}

// Closes each handler before taking it off the logger. run() calls this while its machine folder,
// which holds the log folder, still exists.
void stop_logging() {
    for (const auto& handler : log::logger().handlers()) {
        handler->close();
        log::logger().remove_handler(handler);
    }
}

int run(std::vector<std::string> chosen) {
    // The flag counts only as the first argument. Anywhere else it is taken for the name of a
    // figure and refused as unknown.
    const bool large = !chosen.empty() && chosen.front() == LARGE_FLAG;
    if (large) {
        chosen.erase(chosen.begin());
    }
    // Declared before everything that works inside its folder, so it is destroyed last: the
    // backend and the changed environment variables go first.
    test::IsolatedMachine machine;
    const test::ScopedEnv cert_dir("SSL_CERT_DIR", std::nullopt);
    const fs::path work = machine.root() / "bench";
    start_logging(work / "log-home");

    std::unique_ptr<test::Standin> standin;
    std::optional<test::ScopedEnv> cert_file;
    // Starts the backend at the first figure that needs it and hands the same one to later
    // figures, so a run of figures such as import_small_ratio alone starts none. SSL_CERT_FILE can
    // be set only after the start, because the backend names its CA file, and it stays set until
    // run() ends.
    const auto backend = [&]() -> test::Standin& {
        if (!standin) {
            standin = start_backend();
            cert_file.emplace("SSL_CERT_FILE", standin->ca_file().string());
        }
        return *standin;
    };
    // Both engine figures come from one idle minute of the same engine.
    std::optional<bench::IdleEngine> idle;
    // Measures at the first call and keeps the result, so engine_rss_mib chosen alone still works
    // and both figures together cost one engine run. Only the plain tree of WAITING_FILES files is
    // kept here; the other trees and sizes call measure_idle_engine themselves.
    const auto idle_engine = [&]() -> const bench::IdleEngine& {
        if (!idle) {
            idle = bench::measure_idle_engine(backend(), TOKEN, WAITING_FILES);
        }
        return *idle;
    };
    // A figure that cannot be measured here gives nothing and says why.
    using Figures =
        std::vector<std::pair<std::string, std::function<std::optional<bench::Figure>()>>>;
    // The table only stores the calls; nothing is measured until the loop at the end of run()
    // reaches an entry. The lambdas refer to locals of run(), so the table must not outlive them.
    const Figures regular{
        {"stage_scan_ratio", [&] { return bench::stage_scan_ratio(work); }},
        {"stage_pass_ratio",
         [&] { return bench::stage_pass_ratio(work, WAITING_FILES, "", false); }},
        {"stage_unchanged_pass_ratio",
         [&] { return bench::stage_pass_ratio(work, WAITING_FILES, "", true); }},
        {"stage_memory_bytes_per_file", [&] { return bench::stage_memory_bytes_per_file(work); }},
        {"stage_move_ratio", [&] { return bench::stage_ready_ratio(work, false); }},
        {"stage_first_pass_ratio", [&] { return bench::stage_ready_ratio(work, true); }},
        {"upload_ratio", [&] { return bench::upload_ratio(work, backend(), TOKEN); }},
        {"upload_cycle_ratio", [&] { return bench::upload_cycle_ratio(work, backend(), TOKEN); }},
        {"upload_peak_rss_mib", [&] { return bench::upload_peak_rss(work, backend(), TOKEN); }},
        {"windows_upload_ratio",
         [&] {
             // Gets the means to start a backend rather than the shared one, so that it can pass
             // further arguments. Such a backend does not set SSL_CERT_FILE, as backend() does for
             // its own.
             return bench::windows_upload_ratio(
                 work, windows_build(),
                 [](const std::vector<std::string>& extra) { return start_backend(extra); }, TOKEN);
         }},
        {"import_small_ratio", [&] { return bench::import_small_ratio(work); }},
        {"import_large_ratio", [&] { return bench::import_large_ratio(work); }},
        {"engine_idle_cpu_percent",
         [&] { return bench::engine_idle_cpu_percent(idle_engine(), "", 0.2); }},
        {"engine_rss_mib", [&] { return bench::engine_rss_mib(idle_engine()); }},
        {"engine_idle_cpu_percent_fuse_100k",
         [&] {
             return bench::engine_idle_cpu_percent(
                 bench::measure_idle_engine(backend(), TOKEN, WAITING_FILES,
                                            bench::WaitingTree::Fuse),
                 "_fuse_100k", 0.3);
         }},
        {"engine_idle_cpu_percent_locked_100k",
         [&] {
             return bench::engine_idle_cpu_percent(
                 bench::measure_idle_engine(backend(), TOKEN, WAITING_FILES,
                                            bench::WaitingTree::HeldOpen),
                 "_locked_100k", 0.2);
         }},
        {"command_pickup_ms", [&] { return bench::command_pickup_ms(backend(), TOKEN); }},
        {"snmp_get_ratio", [&] { return bench::snmp_get_ratio(work); }},
        {"snmp_agent_rss_mib", [] { return bench::snmp_agent_rss_mib(); }},
        {"error_mail_log_ns", [] { return bench::error_mail_log_ns(); }},
        {"monitor_cycle_ms_100_clients", [&] { return bench::monitor_cycle_ms_100_clients(work); }},
        {"metrics_scrape_ms_100_clients",
         [&] { return bench::metrics_scrape_ms_100_clients(work); }},
        {"monitor_metrics_rss_mib", [&] { return bench::monitor_metrics_rss_mib(work); }},
    };
    const Figures large_figures{
        {"stage_pass_ratio_1m",
         [&] { return bench::stage_pass_ratio(work, WAITING_FILES_LARGE, "_1m", false); }},
        {"stage_unchanged_pass_ratio_1m",
         [&] { return bench::stage_pass_ratio(work, WAITING_FILES_LARGE, "_1m", true); }},
        {"engine_idle_cpu_percent_1m",
         [&] {
             return bench::engine_idle_cpu_percent(
                 bench::measure_idle_engine(backend(), TOKEN, WAITING_FILES_LARGE), "_1m", 0.05);
         }},
        {"engine_idle_cpu_percent_fuse_1m",
         [&] {
             return bench::engine_idle_cpu_percent(
                 bench::measure_idle_engine(backend(), TOKEN, WAITING_FILES_LARGE,
                                            bench::WaitingTree::Fuse),
                 "_fuse_1m", 1.0);
         }},
    };
    // Names are looked up in the one table picked here: upload_ratio after --large is unknown, and
    // so is stage_pass_ratio_1m without it.
    const Figures& figures = large ? large_figures : regular;
    // Checks every name before the first measurement, so that a mistyped one ends the run at once
    // with status 2 instead of after minutes of work.
    for (const auto& name : chosen) {
        if (std::none_of(figures.begin(), figures.end(),
                         [&](const auto& figure) { return figure.first == name; })) {
            fmt::print(stderr, "unknown figure {}\n", name);
            return 2;
        }
    }
    // Figures run in the order of the table, not of the command line, and a name given twice runs
    // once: "import_large_ratio upload_ratio" measures upload_ratio first. With no names the whole
    // table runs.
    for (const auto& [name, measure] : figures) {
        if (chosen.empty() || std::find(chosen.begin(), chosen.end(), name) != chosen.end()) {
            // An empty result prints no BENCH line and does not count as a failure; the loop goes
            // on with the next figure.
            if (const auto figure = measure()) {
                bench::report(*figure);
            }
        }
    }
    stop_logging();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    try {
        // The child modes come before run(), so that such a process sets up no machine folder,
        // logging or backend of the main run. The flag has to be the first argument; what follows
        // it is passed on without the flag.
        if (!args.empty() && args.front() == bench::RSS_CHILD_FLAG) {
            return bench::run_rss_child({args.begin() + 1, args.end()});
        }
        if (!args.empty() && args.front() == bench::SNMP_RSS_CHILD_FLAG) {
            return bench::run_snmp_rss_child({args.begin() + 1, args.end()});
        }
        if (!args.empty() && args.front() == bench::MONITOR_RSS_CHILD_FLAG) {
            return bench::run_monitor_rss_child({args.begin() + 1, args.end()});
        }
        if (!args.empty() && args.front() == bench::STAGE_MEMORY_CHILD_FLAG) {
            return bench::run_stage_memory_child({args.begin() + 1, args.end()});
        }
        return run(args);
    } catch (const std::exception& e) {
        // An exception from one figure ends the whole run with status 1: figures already reported
        // stay printed, later ones are not measured. Status 2 is kept for an unknown name.
        fmt::print(stderr, "benchmark failed: {}\n", e.what());
        return 1;
    }
}
