// The power-cut run: a console engine of one client on an ext4 disk in a loop-mounted
// image, documents arriving in its watched folder and a mapped import source. At random
// moments the engine is frozen and the power is cut: the image is copied as the device
// holds it (what sat only in the page cache is gone), the engine is killed, the copy's
// journal is replayed and the copy boots as the new disk, where a new engine starts.
// After the cuts the engine runs undisturbed until the flow has settled, and every
// document is accounted for against the reference backend's archive. The same run is
// then made with SIGKILL instead of a cut: the crash that keeps the page cache.
//
// Usage: tarvel-powercut FOLDER (for the images, the mount and the engine's output).
// POWERCUT_CUTS (default 50) sets the number of cuts and kills. Exits 1 when a
// document was lost or torn or a file unreadable; without root, loop devices or the
// blkio controller it says why and exits 0.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fcntl.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "core/engine/status_record.hpp"
#include "core/runtime/ini.hpp"
#include "core/upload/batch_in_flight.hpp"
#include "document_flow.hpp"
#include "flow_client.hpp"
#include "support/child_process.hpp"
#include "support/loop_disk.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::bench {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* CLIENT = "powercut";
constexpr const char* TOKEN = "powercut-token-0123456789abcdef";
constexpr std::uintmax_t DISK_SIZE = 2ull * 1024 * 1024 * 1024;
constexpr std::chrono::milliseconds START_LIMIT = 30s;
constexpr std::chrono::milliseconds STOP_LIMIT = 30s;
constexpr std::chrono::seconds SETTLE_LIMIT = 4min;

enum class Crash { CUT, KILL };

// The executable as "--client CLIENT --console", its output appended to a file; it dies
// with this process.
class ConsoleEngine {
  public:
    explicit ConsoleEngine(const fs::path& output)
        : process_([&] {
              ::prctl(PR_SET_PDEATHSIG, SIGKILL);
              const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
              ::dup2(fd, 1);
              ::dup2(fd, 2);
              ::execl(TARVEL_SERVER_EXE, TARVEL_SERVER_EXE, "--client", CLIENT, "--console",
                      static_cast<char*>(nullptr));
              return 127;
          }) {}

    int pid() const { return process_.pid(); }

    // SIGSTOP, and a moment for every thread to halt where it is.
    void freeze() const {
        ::kill(pid(), SIGSTOP);
        test::wait_until([&] { return all_threads_stopped(); }, 1s);
    }
    void kill() { process_.kill_hard(); }
    // Ctrl+C; false when it does not end in time (it is killed then).
    bool interrupt() {
        test::send_signal(pid(), test::Signal::Interrupt);
        const bool ended = test::wait_until([&] { return !running(); }, STOP_LIMIT);
        process_.kill_hard();
        return ended;
    }
    bool running() const {
        return test::process_exists(pid()) && thread_states().find('Z') == std::string::npos;
    }

  private:
    std::string thread_states() const {
        std::string states;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(fmt::format("/proc/{}/task", pid()), ec)) {
            std::ifstream stat(task.path() / "stat");
            std::string line;
            std::getline(stat, line);
            const auto end = line.rfind(')');
            if (end != std::string::npos && end + 2 < line.size()) {
                states += line[end + 2];
            }
        }
        return states;
    }
    bool all_threads_stopped() const {
        const std::string states = thread_states();
        return states.find_first_not_of("tT") == std::string::npos;
    }

    test::ChildProcess process_;
};

// A file of the data folder or the upload tree that the product reads back: settings,
// status, journals and records, the note of the batch in flight among them.
// Temporaries, locks, logs and documents are not.
std::optional<std::string> unreadable_reason(const fs::path& file) {
    const std::string name = file.filename().string();
    const std::string ext = file.extension().string();
    if (ext == ".tmp" || ext == ".lock" || ext == ".log" || ext == ".pdf" || ext == ".dx_") {
        return std::nullopt;
    }
    const auto parses = [](const std::string& text) {
        return !json::parse(text, nullptr, false).is_discarded();
    };
    const std::string text = test::read_file(file);
    if (ext == ".json" || ext == ".metadata" || name == core::BATCH_IN_FLIGHT_NAME) {
        return parses(text) ? std::nullopt : std::optional<std::string>("not JSON");
    }
    if (ext == ".jsonl") {
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            if (!parses(line)) {
                return "a line that is not JSON";
            }
        }
        return std::nullopt;
    }
    if (ext == ".ini") {
        if (text.empty()) {
            return "empty";
        }
        try {
            core::IniDocument::parse(text, file.string());
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    }
    return std::nullopt;
}

class PowerCutRun {
  public:
    PowerCutRun(const fs::path& folder, Crash crash)
        : crash_(crash), folder_(folder), disk_(folder, DISK_SIZE) {
        if (crash_ == Crash::CUT) {
            check_that_cuts_lose_unsynced_data();
        }
        ::sync();  // the client as installed, before the first engine starts
    }

    // Figures of the run; notes every lost, torn and unreadable file.
    struct Result {
        Accounting accounting;
        int unreadable = 0;
        int crashes = 0;
    };
    Result run(int crashes);

  private:
    void check_that_cuts_lose_unsynced_data();
    void start_engine();
    bool engine_started(int pid) const;
    void wait_for_crash_moment(std::size_t committed_before);
    void crash();
    void check_files();
    void explain_duplicates(const json& record) const;

    Crash crash_;
    fs::path folder_;
    test::LoopDisk disk_;
    test::IsolatedMachine machine_;
    test::ScopedEnv programdata_{"PROGRAMDATA", (disk_.mount_point() / "programdata").string()};
    test::ScopedEnv client_id_{"TARVEL_CLIENT_ID", CLIENT};
    test::Standin standin_{{"--token", TOKEN}};
    test::ScopedEnv cert_file_{"SSL_CERT_FILE", standin_.ca_file().string()};
    test::ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
    FlowClient client_{disk_.mount_point() / "Brovik",
                       disk_.mount_point() / "programdata" / "Brovik Tarvel" / "clients" / CLIENT,
                       disk_.mount_point() / "import-source", standin_, TOKEN};
    DocumentFlow flow_{{.min_size = 10, .max_size = 4 * 1024 * 1024, .companion_share = 0.3}};
    std::optional<ConsoleEngine> engine_;
    int crashes_ = 0;
    // Files found unreadable after a crash, each counted once; engines that did not
    // start and file systems that e2fsck could not mend count here too.
    std::set<fs::path> unreadable_;
    // The backend's number of stored uploads when each crash froze the engine.
    std::vector<std::size_t> uploads_at_crash_;
};

void PowerCutRun::check_that_cuts_lose_unsynced_data() {
    const test::CutProbe probe = disk_.probe_cut();
    if (!probe.synced_intact || probe.unsynced_intact) {
        throw std::runtime_error(fmt::format(
            "the power cut does not model one: a file forced to disk {}, a file left in the "
            "page cache {} (e2fsck said: {})",
            probe.synced_intact ? "survived" : "was lost",
            probe.unsynced_intact ? "survived too" : "was lost", probe.fsck.output));
    }
    note("self-check: a cut keeps a file forced to disk and loses one left in the page cache");
}

bool PowerCutRun::engine_started(int pid) const {
    const auto status = core::read_status_file(client_.data() / "status.json");
    return status.pid == pid && status.state == core::EngineState::Idle && status.auth_valid;
}

// An engine that does not come up counts as unreadable state and gets one more try.
void PowerCutRun::start_engine() {
    for (int attempt = 1; attempt <= 2; ++attempt) {
        engine_.emplace(folder_ / "engine.log");
        const int pid = engine_->pid();
        if (test::wait_until([&] { return engine_started(pid) || !engine_->running(); },
                             START_LIMIT) &&
            engine_started(pid)) {
            return;
        }
        unreadable_.insert(fmt::format("engine start {}.{}", crashes_, attempt));
        note(fmt::format("the engine did not start after crash {} (attempt {}); see {}", crashes_,
                         attempt, (folder_ / "engine.log").string()));
        engine_->kill();
    }
    throw std::runtime_error(fmt::format("no engine starts after crash {}", crashes_));
}

// Half the crashes fall just after the backend committed a batch, while the engine
// takes in the answer and backs the files up; the others at any moment of the flow.
void PowerCutRun::wait_for_crash_moment(std::size_t committed_before) {
    auto& random = flow_.random();
    if (std::bernoulli_distribution(0.5)(random)) {
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(100, 2500)(random)));
        return;
    }
    test::wait_until([&] { return client_.committed_uploads() > committed_before; }, 5s);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 100)(random)));
}

void PowerCutRun::crash() {
    engine_->freeze();
    uploads_at_crash_.push_back(client_.committed_uploads());
    if (crash_ == Crash::CUT) {
        disk_.cut();
    }
    engine_->kill();
    ++crashes_;
    if (crash_ == Crash::CUT) {
        const test::FsckResult fsck = disk_.boot_copy();
        if (fsck.exit_code >= 4) {
            unreadable_.insert(fmt::format("file system after cut {}", crashes_));
            note(fmt::format("e2fsck left errors after cut {}: {}", crashes_, fsck.output));
        }
    }
    check_files();
}

void PowerCutRun::check_files() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(disk_.mount_point(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (it->path().filename() == "lost+found") {
            it.disable_recursion_pending();
            continue;
        }
        if (!it->is_regular_file() || it->is_symlink()) {
            continue;
        }
        const auto reason = unreadable_reason(it->path());
        if (reason && unreadable_.insert(it->path()).second) {
            note(fmt::format("unreadable after crash {}: {} ({}, {} bytes)", crashes_,
                             it->path().string(), *reason, it->file_size()));
        }
    }
    for (const auto& lost : fs::directory_iterator(disk_.mount_point() / "lost+found", ec)) {
        note(fmt::format("e2fsck put {} into lost+found after crash {}", lost.path().string(),
                         crashes_));
    }
}

// For each file the backend accepted twice: the crash between the two uploads and how
// many uploads the backend had stored before that crash, after the first one. A batch in
// flight at the crash is at most a batch (20 files) behind.
void PowerCutRun::explain_duplicates(const json& record) const {
    std::map<std::string, std::vector<std::size_t>> accepted;
    for (std::size_t i = 0; i < record["uploads"].size(); ++i) {
        const auto& upload = record["uploads"][i];
        if (upload.value("success", false)) {
            accepted[upload.value("name", "")].push_back(i);
        }
    }
    for (const auto& [name, uploads] : accepted) {
        if (uploads.size() < 2) {
            continue;
        }
        const auto crash =
            std::upper_bound(uploads_at_crash_.begin(), uploads_at_crash_.end(), uploads.front());
        if (crash == uploads_at_crash_.end()) {
            note(fmt::format("sent twice without a crash between: {}", name));
            continue;
        }
        note(
            fmt::format("sent twice: {}, uploads #{} and #{}; crash {} came {} uploads after "
                        "the first",
                        name, uploads[0], uploads[1], crash - uploads_at_crash_.begin() + 1,
                        *crash - uploads.front() - 1));
    }
}

PowerCutRun::Result PowerCutRun::run(int crashes) {
    const char* what = crash_ == Crash::CUT ? "power cuts" : "kills";
    start_engine();
    std::uniform_int_distribution<int> documents(2, 12);
    while (!interrupted() && crashes_ < crashes) {
        const std::size_t committed = client_.committed_uploads();
        flow_.add_round(client_.arrival_folder(flow_.random()), documents(flow_.random()));
        client_.request_upload();
        wait_for_crash_moment(committed);
        crash();
        start_engine();
        if (crashes_ % 10 == 0) {
            note(fmt::format("{} {}, {} files", crashes_, what, flow_.files().size()));
        }
    }
    client_.settle(flow_, SETTLE_LIMIT, interrupted);
    if (!engine_->interrupt()) {
        note("the engine did not stop on Ctrl+C in time; counting anyway");
    }
    check_files();
    const json record = standin_.control(json::object());
    Result result{account(flow_, client_.places(), record), static_cast<int>(unreadable_.size()),
                  crashes_};
    explain_duplicates(record);
    note(fmt::format("{} {}: {}", crashes_, what, result.accounting.summary()));
    return result;
}

int run_both(const fs::path& folder, int crashes) {
    const auto cut = PowerCutRun(folder, Crash::CUT).run(crashes);
    const auto kill = PowerCutRun(folder, Crash::KILL).run(crashes);
    const double cut_duplicates = cut.accounting.percent(cut.accounting.duplicated);
    const double kill_duplicates = kill.accounting.percent(kill.accounting.duplicated);
    report({"powercut_lost", static_cast<double>(cut.accounting.lost), "documents", 0});
    report({"powercut_torn", static_cast<double>(cut.accounting.corrupted), "files", 0});
    report({"powercut_unreadable", static_cast<double>(cut.unreadable), "files", 0});
    report({"powercut_duplicate_percent", cut_duplicates, "percent", 1});
    report({"powercut_kill_duplicate_percent", kill_duplicates, "percent", 1});
    report({"powercut_duplicate_points_above_kill", cut_duplicates - kill_duplicates, "points", 1});
    note(fmt::format("the kill run: {} lost, {} torn, {} unreadable", kill.accounting.lost,
                     kill.accounting.corrupted, kill.unreadable));
    const int faults = cut.accounting.lost + cut.accounting.corrupted + cut.unreadable +
                       kill.accounting.lost + kill.accounting.corrupted + kill.unreadable;
    return faults > 0 ? 1 : 0;
}

}  // namespace
}  // namespace tarvel::bench

int main(int argc, char** argv) {
    if (argc != 2) {
        fmt::print(stderr, "usage: tarvel-powercut FOLDER\n");
        return 2;
    }
    tarvel::bench::catch_interrupts();
    try {
        return tarvel::bench::run_both(argv[1], tarvel::bench::env_int("POWERCUT_CUTS", 50));
    } catch (const tarvel::test::LoopDiskRefused& e) {
        fmt::print("powercut: skipped, no power-cut disk here: {}\n", e.what());
        return 0;
    } catch (const std::exception& e) {
        fmt::print(stderr, "powercut: {}\n", e.what());
        return 2;
    }
}
