// The soak: a storm of SIGKILLs, every 1 to 4 seconds, against a real client service
// under the service supervisor of an isolated machine, while documents of 10 B to 12 MB,
// about a third of them with a companion, flow through import, staging, upload and
// backup to the reference backend. Every file is tracked by the SHA-256 of its content.
// At the end the service runs undisturbed until the flow has settled, and the run
// reports lost files, files archived more than once, archived files sitting in
// quarantine and files quarantined without ever being accepted. Exits 1 when a file was
// lost or a copy of one was corrupted.
//
// SOAK_KILLS (default 160) and SOAK_MINUTES (default 15) bound the kill loop; the
// settling that follows takes at most SOAK_SETTLE_MINUTES (default 4).
#include <signal.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "bench_support.hpp"
#include "core/clients/service_control.hpp"
#include "document_flow.hpp"
#include "flow_client.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/child_process.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::bench {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* CLIENT = "soak";
constexpr const char* SERVICE = "BrovikTarvel-soak";
constexpr const char* TOKEN = "soak-token-0123456789abcdef";
constexpr auto RESTART_DELAY = 200ms;
constexpr auto RESTART_LIMIT = 60s;

struct Limits {
    int kills = env_int("SOAK_KILLS", 160);
    std::chrono::minutes kill_time{env_int("SOAK_MINUTES", 15)};
    std::chrono::minutes settle_time{env_int("SOAK_SETTLE_MINUTES", 4)};
};

class Soak {
  public:
    Soak() { install(); }
    ~Soak() {
        try {
            control_.remove(core::ClientId(CLIENT));
        } catch (const std::exception& e) {
            fmt::print(stderr, "The soak service could not be removed: {}\n", e.what());
        }
    }
    Soak(const Soak&) = delete;
    Soak& operator=(const Soak&) = delete;

    int run(const Limits& limits);

  private:
    void install();
    void wait_for_kill_moment(std::size_t committed_before);
    std::optional<int> running_process() const;
    std::string log_tail() const;
    bool kill_and_wait_for_restart();
    int account();

    test::IsolatedMachine machine_;
    test::ScopedEnv client_id_{"TARVEL_CLIENT_ID", CLIENT};
    test::Standin standin_{{"--token", TOKEN}};
    test::ScopedEnv cert_file_{"SSL_CERT_FILE", standin_.ca_file().string()};
    test::ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
    core::ServiceControl control_{TARVEL_SERVER_EXE};
    fs::path data_ = machine_.data_root() / "clients" / CLIENT;
    FlowClient client_{machine_.root() / "Brovik", data_, machine_.root() / "import-source",
                       standin_, TOKEN};
    DocumentFlow flow_{{.min_size = 10, .max_size = 12 * 1024 * 1024, .companion_share = 0.3}};
    int kills_ = 0;
};

// Restarted quickly after every crash, so that the kills, not the delays, fill the run.
void Soak::install() {
    control_.install(core::ClientId(CLIENT), false);
    platform::ServiceConfig config = platform::query_service_config(SERVICE);
    config.failure_actions.restart_delays = {RESTART_DELAY};
    platform::change_service_config(SERVICE, config);
    if (!control_.start_service(core::ClientId(CLIENT), core::START_TIMEOUT)) {
        throw std::runtime_error("The soak service did not start; see " + data_.string());
    }
}

// A kill every 1 to 4 s; half of them just after the backend committed a batch within
// that time, while the engine takes in the answer and backs the files up.
void Soak::wait_for_kill_moment(std::size_t committed_before) {
    auto& random = flow_.random();
    const std::chrono::milliseconds delay(std::uniform_int_distribution<int>(1000, 4000)(random));
    if (std::bernoulli_distribution(0.5)(random)) {
        std::this_thread::sleep_for(delay);
        return;
    }
    test::wait_until([&] { return client_.committed_uploads() > committed_before; }, delay);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 100)(random)));
}

// The last lines of the service's newest daily log.
std::string Soak::log_tail() const {
    fs::path newest;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(data_ / "logs", ec)) {
        newest = std::max(newest, entry.path());
    }
    std::deque<std::string> lines;
    std::ifstream log(newest);
    for (std::string line; std::getline(log, line);) {
        lines.push_back(std::move(line));
        if (lines.size() > 30) {
            lines.pop_front();
        }
    }
    std::string text;
    for (const auto& line : lines) {
        text += "    " + line + "\n";
    }
    return text;
}

// Gives no process for any state but Running, so a service that is stopped or still starting is
// not mistaken for one that is back.
std::optional<int> Soak::running_process() const {
    const auto status = platform::query_service_status(SERVICE);
    if (status.state != platform::ServiceState::Running) {
        return std::nullopt;
    }
    return status.process_id;
}

bool Soak::kill_and_wait_for_restart() {
    const auto killed = running_process();
    // False here means there was nothing to kill or the signal failed; false from the wait below
    // means no new process within 60 s. run() treats both as fatal.
    if (!killed || ::kill(*killed, SIGKILL) != 0) {
        return false;
    }
    ++kills_;
    return test::wait_until(
        [&] {
            const auto now = running_process();
            // The process id has to differ, since the supervisor may still report the killed
            // process as running for a moment.
            return now && *now != *killed;
        },
        RESTART_LIMIT);
}

int Soak::account() {
    const Accounting result =
        bench::account(flow_, client_.places(), standin_.control(json::object()));
    note(fmt::format("{} kills; {}", kills_, result.summary()));
    report({"soak_lost", static_cast<double>(result.lost), "files", 0});
    report({"soak_corrupted", static_cast<double>(result.corrupted), "copies", 0});
    report({"soak_duplicate_percent", result.percent(result.duplicated), "percent", 1});
    report({"soak_archived_and_quarantined", static_cast<double>(result.archived_and_quarantined),
            "files", 0});
    report({"soak_quarantined_unsent_percent", result.percent(result.quarantined_unsent), "percent",
            1});
    return result.lost > 0 || result.corrupted > 0 ? 1 : 0;
}

int Soak::run(const Limits& limits) {
    std::uniform_int_distribution<int> batch(2, 12);
    const auto end = Clock::now() + limits.kill_time;
    while (!interrupted() && kills_ < limits.kills && Clock::now() < end) {
        const std::size_t committed = client_.committed_uploads();
        flow_.add_round(client_.arrival_folder(flow_.random()), batch(flow_.random()));
        client_.request_upload();
        wait_for_kill_moment(committed);
        if (!kill_and_wait_for_restart()) {
            const auto status = platform::query_service_status(SERVICE);
            throw std::runtime_error(fmt::format(
                "The soak service did not come back within {}s after kill {} (state {}, "
                "process {}); the end of its log:\n{}",
                RESTART_LIMIT.count(), kills_, static_cast<int>(status.state),
                status.process_id.value_or(0), log_tail()));
        }
        if (kills_ % 20 == 0) {
            note(fmt::format("{} kills, {} files", kills_, flow_.files().size()));
        }
    }
    if (kills_ < limits.kills) {
        note(fmt::format("only {} of {} kills within {} minutes", kills_, limits.kills,
                         limits.kill_time.count()));
    }
    client_.settle(flow_, limits.settle_time, interrupted);
    if (!control_.stop_service(core::ClientId(CLIENT), core::STOP_TIMEOUT)) {
        note("the service did not stop in time; counting anyway");
    }
    return account();
}

}  // namespace
}  // namespace tarvel::bench

int main() {
    tarvel::bench::catch_interrupts();
    try {
        tarvel::bench::Soak soak;
        return soak.run(tarvel::bench::Limits{});
    } catch (const std::exception& e) {
        fmt::print(stderr, "soak: {}\n", e.what());
        return 2;
    }
}
