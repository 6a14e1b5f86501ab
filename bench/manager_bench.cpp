// `make bench`, the Server Manager's figures: a full dashboard refresh with 50 clients,
// the longest stretch the UI thread is busy while the window refreshes and a service
// restarts, and the memory of the window with 50 clients.
#include <fmt/format.h>

#include <unistd.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "manager/application.hpp"
#include "manager/dashboard_reading.hpp"
#include "manager/dashboard_view.hpp"
#include "manager/server_manager.hpp"
#include "support/manager_machine.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace tarvel;
using json = nlohmann::ordered_json;

constexpr int CLIENTS = 50;
constexpr int RUNNING = 10;
constexpr int REFRESH_RUNS = 30;
// A minute of use: 30 refreshes, each reading all 50 clients, with a restart of a service
// among them.
constexpr int UI_WATCH_MS = 60000;
constexpr const char* RSS_CHILD_FLAG = "--manager-rss-child";

// Fifty clients: ten with a running service and an engine that answers, the others
// installed and stopped; every one with counters and a status file.
std::vector<std::string> populate(test::ManagerMachine& machine) {
    std::vector<std::string> ids;
    for (int i = 0; i < CLIENTS; ++i) {
        const std::string id = machine.add_client(fmt::format("Client {:02d}", i));
        ids.push_back(id);
        machine.write_metrics(id, 1000 + i, test::local_iso(std::chrono::seconds(60)));
        machine.write_status(id, machine.healthy_status(id));
        machine.sign_in(id, fmt::format("it@client{}.example", i));
        if (i < RUNNING) {
            machine.start_service(id);
        } else {
            machine.install_service(id);
        }
    }
    machine.keep_only(ids);
    return ids;
}

bench::Figure dashboard_refresh_ms(const std::vector<std::string>& ids) {
    const auto clients = core::AccountRegistry().accounts();
    manager::DashboardReader reader(
        [](const std::string& id) {
            return core::ServiceControl(TARVEL_TEST_SERVICE_EXE).query_state(core::ClientId(id));
        },
        {});
    const manager::ViewContext context{
        [](std::string_view, std::string_view fallback) { return std::string(fallback); },
        {},
        false,
        "1.2.2"};
    std::vector<double> runs;
    for (int i = 0; i < REFRESH_RUNS; ++i) {
        runs.push_back(bench::seconds_of([&] {
                           const auto view =
                               manager::build_view(reader.read(clients, ids[0]), context);
                           if (view.rows.size() != ids.size()) {
                               throw std::runtime_error("a refresh lost clients");
                           }
                       }) *
                       1000);
    }
    bench::note(fmt::format("median of {} refreshes of {} clients ({} running services)",
                            REFRESH_RUNS, CLIENTS, RUNNING));
    return {"dashboard_refresh_ms_50_clients", bench::median(runs), "ms", 100, bench::Goal::AtMost};
}

// A 1 ms timer on the UI thread: the longest gap between two of its ticks, less the
// millisecond, is the longest time the thread was busy with something else.
bench::Figure ui_thread_max_block_ms(const std::vector<std::string>& ids) {
    manager::ServerManager window(false, {TARVEL_TEST_SERVICE_EXE, TARVEL_TEST_SERVICE_EXE});
    QElapsedTimer clock;
    clock.start();
    qint64 last = 0;
    qint64 longest = 0;
    QTimer ticker;
    ticker.setTimerType(Qt::PreciseTimer);
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        if (last != 0) {
            longest = std::max(longest, now - last);
        }
        last = now;
    });
    // The first refresh and the window's first layout are part of the start, not of use.
    while (window.refresh_count() < 1) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    ticker.start();
    QTimer::singleShot(3000, &window, [&] { window.service_action("restart", ids[0]); });
    const int refreshes_before = window.refresh_count();
    QElapsedTimer watch;
    watch.start();
    while (watch.elapsed() < UI_WATCH_MS) {
        QApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    ticker.stop();
    bench::note(fmt::format("{} refreshes of {} clients and a service restart in {} s",
                            window.refresh_count() - refreshes_before, CLIENTS,
                            UI_WATCH_MS / 1000));
    return {"ui_thread_max_block_ms", std::max<double>(0, longest / 1e6 - 1), "ms", 16,
            bench::Goal::AtMost};
}

// In a process of its own, so that only the window counts.
int rss_child() {
    manager::ServerManager window(false, {TARVEL_TEST_SERVICE_EXE, TARVEL_TEST_SERVICE_EXE});
    QElapsedTimer watch;
    watch.start();
    while (window.refresh_count() < 5 && watch.elapsed() < 60000) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    fmt::print("{}\n", bench::peak_rss_kib());
    return 0;
}

bench::Figure manager_rss_mib() {
    const auto output = std::filesystem::temp_directory_path() /
                        fmt::format("tarvel-manager-rss-{}.txt", ::getpid());
    bench::run_program(
        {(bench::executable_dir() / "tarvel-manager-bench").string(), RSS_CHILD_FLAG}, output);
    const long kib = std::stol(test::read_file(output));
    std::filesystem::remove(output);
    bench::note("peak resident memory of the window with 50 clients after five refreshes");
    return {"manager_rss_mib", kib / 1024.0, "MiB", 80, bench::Goal::AtMost};
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    manager::set_process_arguments(1, argv);
    const auto app = manager::make_application();
    try {
        if (argc > 1 && std::string(argv[1]) == RSS_CHILD_FLAG) {
            return rss_child();
        }
        test::ManagerMachine machine;
        const auto ids = populate(machine);
        bench::report(dashboard_refresh_ms(ids));
        bench::report(ui_thread_max_block_ms(ids));
        bench::report(manager_rss_mib());
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "benchmark failed: {}\n", e.what());
        return 1;
    }
}
