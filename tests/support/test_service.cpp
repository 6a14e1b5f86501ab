// A stand-in service for the supervisor tests: reports through the status channel as
// the product's service host does, and misbehaves on request.
//
//   --log <file>        appends "<pid>" to the file at every start
//   --fail-starts <n>   the first n starts (counted in the log) fail right after RUNNING:
//                       they crash, or with --exit-code stop by themselves with that code
//   --exit-code <c>     see above
//   --ignore-stop       reports STOP_PENDING on SIGTERM but never ends
//   --wait-hint <ms>    the wait hint reported with STOP_PENDING (default 1000)
// Other arguments (such as "--client x --service") are accepted and ignored.
// "--service-supervisor <name>" makes it the supervisor instead, as the product's
// executable is, so that a test can register this program as the executable of its
// services.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platforms/base/service_status_channel.hpp"
#include "platforms/base/service_supervisor.hpp"

namespace {

struct Options {
    std::string log;
    int fail_starts = 0;
    std::optional<int> exit_code;
    bool ignore_stop = false;
    int wait_hint_ms = 1000;
};

Options parse(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--log" && has_value) {
            options.log = args[++i];
        } else if (args[i] == "--fail-starts" && has_value) {
            options.fail_starts = std::stoi(args[++i]);
        } else if (args[i] == "--exit-code" && has_value) {
            options.exit_code = std::stoi(args[++i]);
        } else if (args[i] == "--wait-hint" && has_value) {
            options.wait_hint_ms = std::stoi(args[++i]);
        } else if (args[i] == "--ignore-stop") {
            options.ignore_stop = true;
        }
    }
    return options;
}

// The number of earlier starts, then this one is recorded.
int record_start(const std::string& log) {
    if (log.empty()) {
        return 0;
    }
    int earlier = 0;
    {
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            ++earlier;
        }
    }
    std::ofstream(log, std::ios::app) << ::getpid() << '\n';
    return earlier;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--service-supervisor") {
        return tarvel::platform::run_service_supervisor(argv[2]);
    }
    const Options options = parse(std::vector<std::string>(argv + 1, argv + argc));
    auto channel = tarvel::platform::ServiceStatusChannel::connect();
    if (!channel) {
        std::cerr << "The service process could not connect to the service controller.\n";
        return 1;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop, nullptr);

    const int earlier_starts = record_start(options.log);
    channel->report_running();
    if (earlier_starts < options.fail_starts) {
        if (options.exit_code) {
            channel->report_stopped(*options.exit_code);
            return *options.exit_code;
        }
        ::raise(SIGKILL);
    }
    int signal = 0;
    sigwait(&stop, &signal);
    channel->report_stop_pending(std::chrono::milliseconds(options.wait_hint_ms));
    if (options.ignore_stop) {
        while (true) {
            ::pause();
        }
    }
    channel->report_stopped(0);
    return 0;
}
