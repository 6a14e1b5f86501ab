// A stand-in service for the tests of the SCM backend: connects to the SCM through the
// status channel and takes its stop requests through the termination watch, as the
// product's service host does, and misbehaves on request.
//
//   --log <file>         appends "<pid> <TARVEL_TEST_SETTING>" to the file once it runs
//   --exit-code <c>      stops by itself with that code right after RUNNING
//   --wait-hint <ms>     the wait hint reported with STOP_PENDING (default 1000)
//   --stop-delay <ms>    stays in STOP_PENDING this long before it stops
//   --console-interrupt <file>
//                        no service: presses Ctrl+C in its own console while a watch for
//                        interrupts lives and writes "interrupted" to the file when the
//                        watch's handler had it; then presses Ctrl+C again, which ends it
//                        once the watch is gone
// Other arguments are accepted and ignored.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platforms/base/service_status_channel.hpp"
#include "platforms/base/termination_watch.hpp"

namespace {

using namespace std::chrono_literals;
using tarvel::platform::TerminationSignal;
using tarvel::platform::TerminationWatch;

struct Options {
    std::string log;
    std::optional<int> exit_code;
    int wait_hint_ms = 1000;
    int stop_delay_ms = 0;
    std::string console_interrupt;
};

Options parse(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--log") {
            options.log = args[++i];
        } else if (args[i] == "--exit-code") {
            options.exit_code = std::stoi(args[++i]);
        } else if (args[i] == "--wait-hint") {
            options.wait_hint_ms = std::stoi(args[++i]);
        } else if (args[i] == "--stop-delay") {
            options.stop_delay_ms = std::stoi(args[++i]);
        } else if (args[i] == "--console-interrupt") {
            options.console_interrupt = args[++i];
        }
    }
    return options;
}

// One flag that a watch's handler raises and the main thread waits for.
class Flag {
  public:
    void raise() {
        const std::lock_guard lock(mutex_);
        raised_ = true;
        changed_.notify_all();
    }
    bool wait(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return raised_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool raised_ = false;
};

int press_ctrl_c(const std::string& report) {
    Flag interrupted;
    {
        const TerminationWatch watch({TerminationSignal::INTERRUPT},
                                     [&](TerminationSignal) { interrupted.raise(); });
        GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
        if (!interrupted.wait(10s)) {
            return 10;
        }
    }
    std::ofstream(report) << "interrupted\n";
    GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0);
    std::this_thread::sleep_for(10s);
    return 11;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(std::vector<std::string>(argv + 1, argv + argc));
    if (!options.console_interrupt.empty()) {
        return press_ctrl_c(options.console_interrupt);
    }
    auto channel = tarvel::platform::ServiceStatusChannel::connect();
    if (!channel) {
        std::cerr << "The service process could not connect to the service controller.\n";
        return 1;
    }
    Flag stop;
    const TerminationWatch watch({TerminationSignal::STOP}, [&](TerminationSignal) {
        channel->report_stop_pending(std::chrono::milliseconds(options.wait_hint_ms));
        stop.raise();
    });
    if (!options.log.empty()) {
        const char* setting = std::getenv("TARVEL_TEST_SETTING");
        std::ofstream(options.log, std::ios::app)
            << GetCurrentProcessId() << ' ' << (setting != nullptr ? setting : "") << '\n';
    }
    channel->report_running();
    if (options.exit_code) {
        channel->report_stopped(*options.exit_code);
        return *options.exit_code;
    }
    while (!stop.wait(1h)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(options.stop_delay_ms));
    channel->report_stopped(0);
    return 0;
}
