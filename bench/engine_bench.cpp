#include "engine_bench.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

#include "core/runtime/config.hpp"
#include "core/runtime/data_layout.hpp"
#include "file_tree.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tarvel::bench {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {

constexpr const char* CLIENT = "bench-idle";
constexpr auto READY_LIMIT = 30s;
// Past the start-up's own work: the catalogue fetch, the first validation, the first
// status writes.
constexpr auto WARM_UP = 5s;
constexpr auto WINDOW = 60s;
// Files held open are tested again at the next cycle, then after 1, 2 and 4 minutes,
// then every 5: the window starts past that ramp (cycles come a little over a minute
// apart) and spans one whole period of the 5-minute tests.
constexpr auto LOCKED_WARM_UP = 9min;
constexpr auto LOCKED_WINDOW = 305s;
constexpr auto FIRST_CYCLE_LIMIT = 120s;
// The engine waits up to 10 s for its scheduler on stop.
constexpr auto STOP_LIMIT = 30s;

// The executable with "--client CLIENT --console", its output streams into a file;
// killed when it is still running at the end of the scope.
class EngineProcess {
  public:
    explicit EngineProcess(const fs::path& output) : output_(output) {
        std::vector<std::string> argv{TARVEL_SERVER_EXE, "--client", CLIENT, "--console"};
        std::vector<char*> args;
        for (auto& arg : argv) {
            args.push_back(arg.data());
        }
        args.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0600);
        posix_spawn_file_actions_adddup2(&files, 1, 2);
        const int spawned = posix_spawn(&pid_, args[0], &files, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&files);
        if (spawned != 0) {
            throw std::runtime_error(fmt::format("cannot start {}", TARVEL_SERVER_EXE));
        }
    }
    ~EngineProcess() {
        if (running()) {
            ::kill(pid_, SIGKILL);
            reap(0);
        }
    }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    int pid() const { return pid_; }
    bool running() { return !ended_ && !reap(WNOHANG); }
    std::string output() const {
        std::ifstream in(output_);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Ctrl+C, as an administrator ends a console run; throws unless it ends with 0 in time.
    void interrupt() {
        ::kill(pid_, SIGINT);
        if (!test::wait_until([this] { return !running(); }, STOP_LIMIT)) {
            throw std::runtime_error("the engine did not stop on Ctrl+C");
        }
        if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
            throw std::runtime_error(
                fmt::format("the engine ended with status {}:\n{}", status_, output()));
        }
    }

  private:
    bool reap(int options) {
        if (waitpid(pid_, &status_, options) != pid_) {
            return false;
        }
        ended_ = true;
        return true;
    }

    fs::path output_;
    pid_t pid_ = -1;
    int status_ = 0;
    bool ended_ = false;
};

// The client's user.ini as the sign-in leaves it: the backend's addresses and a token,
// which the settings store protected.
void sign_in_client(const test::IsolatedMachine& machine, test::Standin& standin,
                    const std::string& token) {
    const fs::path data = machine.data_root() / "clients" / CLIENT;
    test::write_file(data / "user.ini",
                     "[DIRECTORIES]\nbase_dir = " + (machine.root() / "Brovik").string() +
                         "\n\n[SETTINGS]\nupload_url = " + standin.base_url() +
                         "\ndownload_url = " + standin.origin() + "\n");
    const test::ScopedEnv client("TARVEL_CLIENT_ID", CLIENT);
    core::ConfigFact settings;
    settings.set("AUTH", "oauth_token", token);
    settings.set("AUTH", "email", "bench@brovik.example");
    settings.save_config();
}

// The engine's status record, null while there is none.
json engine_status(const test::IsolatedMachine& machine) {
    const fs::path file = machine.data_root() / "clients" / CLIENT / "status.json";
    std::error_code ec;
    if (!fs::exists(file, ec)) {
        return nullptr;
    }
    return json::parse(test::read_file(file), nullptr, false);
}

bool signed_in_and_idle(const json& status) {
    return status.is_object() && status.value("state", "") == "idle" &&
           status.value("auth_valid", false) && status.value("server_reachable", false);
}

// utime + stime of the process's threads, children left out, in clock ticks.
long cpu_ticks(int pid) {
    const std::string stat = test::read_file(fmt::format("/proc/{}/stat", pid));
    // The command name in parentheses may hold spaces; the fields follow its last ")".
    std::istringstream fields(stat.substr(stat.rfind(')') + 1));
    std::string field;
    for (int index = 3; index < 14; ++index) {
        fields >> field;
    }
    long utime = 0;
    long stime = 0;
    fields >> utime >> stime;
    if (!fields) {
        throw std::runtime_error(fmt::format("unreadable /proc/{}/stat", pid));
    }
    return utime + stime;
}

// The number of a "<field>: <n>" line of /proc/<pid>/status (in KiB for memory).
long status_number(int pid, std::string_view field) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    const std::string prefix = std::string(field) + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(prefix)) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    throw std::runtime_error(fmt::format("no {} in /proc/{}/status", field, pid));
}

// The lines the backend logged after the first `skip` characters of its output.
std::vector<std::string> lines_after(const std::string& output, std::size_t skip) {
    std::vector<std::string> lines;
    std::istringstream in(output.substr(std::min(skip, output.size())));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

}  // namespace

namespace {

// Ten categories below root with folders of 100 files each, modified at the time given.
std::vector<fs::path> make_waiting_files(const fs::path& root, std::size_t files,
                                         std::chrono::system_clock::time_point modified) {
    constexpr std::size_t FILES_PER_FOLDER = 100;
    return make_tree(root, {.watched_folders = 10,
                            .folders_per_watched = static_cast<int>(files / FILES_PER_FOLDER / 10),
                            .files_per_folder = static_cast<int>(FILES_PER_FOLDER),
                            .file_bytes = 0,
                            .modified = modified});
}

// The folder mounted at the mount point through bindfs, a FUSE server in user space that
// stands in for a network share: the kernel sends no change notices of it. Unmounted at
// the end of the scope.
class FuseMount {
  public:
    FuseMount(const fs::path& source, const fs::path& mount_point) : mount_point_(mount_point) {
        fs::create_directories(mount_point);
        run_program({program_path("bindfs"), source.string(), mount_point.string()});
    }
    ~FuseMount() {
        try {
            run_program({program_path("fusermount3"), "-u", "-z", mount_point_.string()});
        } catch (const std::exception& e) {
            fmt::print(stderr, "cannot unmount {}: {}\n", mount_point_.string(), e.what());
        }
    }
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

  private:
    fs::path mount_point_;
};

// Processes that hold every file below the folders open for writing, as a scanner or an
// editor holds the document it writes, one process per folder.
class WritersHolding {
  public:
    explicit WritersHolding(const std::vector<fs::path>& folders) {
        for (const auto& folder : folders) {
            std::vector<std::string> files;
            for (const auto& entry : fs::recursive_directory_iterator(folder)) {
                if (entry.is_regular_file()) {
                    files.push_back(entry.path().string());
                }
            }
            // Only system calls after the fork: the bench has threads.
            writers_.push_back(std::make_unique<test::ChildProcess>([&files] {
                rlimit limit{};
                ::getrlimit(RLIMIT_NOFILE, &limit);
                limit.rlim_cur = limit.rlim_max;
                ::setrlimit(RLIMIT_NOFILE, &limit);
                for (const auto& file : files) {
                    if (::open(file.c_str(), O_WRONLY | O_CLOEXEC) < 0) {
                        return 1;
                    }
                }
                for (;;) {
                    ::pause();
                }
            }));
            const int pid = writers_.back()->pid();
            const auto held = [pid] {
                std::error_code ec;
                return static_cast<std::size_t>(
                    std::distance(fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec),
                                  fs::directory_iterator()));
            };
            if (!test::wait_until([&] { return held() >= files.size(); }, 60s)) {
                throw std::runtime_error(fmt::format("a writer holds {} of the {} files of {} open",
                                                     held(), files.size(), folder.string()));
            }
        }
    }

  private:
    std::vector<std::unique_ptr<test::ChildProcess>> writers_;
};

// A console engine of the signed-in client, up, idle and past its first cycle; killed
// at the end of the scope unless interrupted before.
class RunningEngine {
  public:
    explicit RunningEngine(const test::IsolatedMachine& machine)
        : machine_(machine), engine_(machine.root() / "engine-output.txt") {
        const bool ready = test::wait_until(
            [&] { return signed_in_and_idle(status()) || !engine_.running(); }, READY_LIMIT);
        if (!ready || !engine_.running()) {
            throw std::runtime_error(
                fmt::format("the engine did not come up signed in and idle: {}\n{}",
                            status().dump(), engine_.output()));
        }
        // The first cycle reads the whole tree, as every start must; the figures measure
        // an engine that has been running.
        const bool first_cycle = test::wait_until(
            [&] { return !status().value("last_cycle", json()).is_null(); }, FIRST_CYCLE_LIMIT);
        if (!first_cycle) {
            throw std::runtime_error(fmt::format("no first cycle: {}", status().dump()));
        }
        std::this_thread::sleep_for(WARM_UP);
    }

    json status() const { return engine_status(machine_); }
    EngineProcess& process() { return engine_; }

  private:
    const test::IsolatedMachine& machine_;
    EngineProcess engine_;
};

}  // namespace

IdleEngine measure_idle_engine(test::Standin& standin, const std::string& token,
                               std::size_t waiting_files, WaitingTree kind) {
    const test::IsolatedMachine machine;
    sign_in_client(machine, standin, token);
    const fs::path upload_folders = machine.root() / "Brovik" / "Upload Folders";
    // Not ready for a day (written "in the future", as a clock skew of a share leaves
    // them), or ready but held open by their writers.
    const auto modified = kind == WaitingTree::HeldOpen
                              ? std::chrono::system_clock::now() - std::chrono::hours(1)
                              : std::chrono::system_clock::now() + std::chrono::hours(24);
    const fs::path source = kind == WaitingTree::Fuse ? machine.root() / "share" : upload_folders;
    const auto watched = make_waiting_files(source, waiting_files, modified);
    std::optional<FuseMount> mount;
    if (kind == WaitingTree::Fuse) {
        mount.emplace(source, upload_folders);
    }
    std::optional<WritersHolding> writers;
    if (kind == WaitingTree::HeldOpen) {
        writers.emplace(watched);
    }
    RunningEngine running(machine);
    EngineProcess& engine = running.process();
    const bool held = kind == WaitingTree::HeldOpen;
    if (held) {
        std::this_thread::sleep_for(LOCKED_WARM_UP - WARM_UP);
    }

    const json cycle_before = running.status().value("last_cycle", json());
    const std::size_t backend_before = standin.output().size();
    const long ticks_before = cpu_ticks(engine.pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(held ? LOCKED_WINDOW : WINDOW);
    // A cycle under way at the end of the window belongs to it.
    test::wait_until([&] { return running.status().value("state", "") != "uploading"; },
                     FIRST_CYCLE_LIMIT);
    const long ticks_after = cpu_ticks(engine.pid());
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const long rss = status_number(engine.pid(), "VmRSS");
    // What of it is the engine's own memory and what the mapped program and libraries.
    const long anonymous = status_number(engine.pid(), "RssAnon");
    const long mapped = status_number(engine.pid(), "RssFile");
    const long threads = status_number(engine.pid(), "Threads");
    const json status = running.status();
    const auto requests = lines_after(standin.output(), backend_before);

    const json cycle_after = status.value("last_cycle", json());
    if (cycle_after.is_null() || cycle_after == cycle_before) {
        throw std::runtime_error(
            fmt::format("no timed cycle ran in the window: {}", status.dump()));
    }
    if (cycle_after.value("success", -1) != 0 || cycle_after.value("failed", -1) != 0) {
        throw std::runtime_error(fmt::format("the idle cycle moved files: {}", cycle_after.dump()));
    }
    engine.interrupt();

    const long ticks_per_second = ::sysconf(_SC_CLK_TCK);
    const double cpu_seconds =
        static_cast<double>(ticks_after - ticks_before) / static_cast<double>(ticks_per_second);
    const char* tree = kind == WaitingTree::Fuse ? "on a bindfs (FUSE) mount of a folder on disk"
                       : kind == WaitingTree::HeldOpen ? "on disk, ready but held open by writers"
                                                       : "on disk";
    note(fmt::format(
        "console engine (--console), signed in, {} waiting files {} below {}, 1-minute "
        "schedule: {:.2f} s of processor time in {:.1f} s from {} s after the first cycle "
        "(1/{} s ticks)",
        waiting_files, tree, upload_folders.string(), cpu_seconds, wall,
        std::chrono::duration_cast<std::chrono::seconds>(held ? LOCKED_WARM_UP : WARM_UP).count(),
        ticks_per_second));
    note(fmt::format("timed cycle finished at {}; {} backend request(s) in the window",
                     cycle_after.value("finished_at", "?"), requests.size()));
    note(fmt::format("VmRSS {} KiB: {} KiB anonymous, {} KiB mapped files; {} threads", rss,
                     anonymous, mapped, threads));
    for (const auto& line : requests) {
        note("  backend: " + line);
    }
    return {cpu_seconds / wall * 100.0, static_cast<double>(rss) / 1024.0};
}

// From the request file's arrival to its removal by the engine, which takes it before it
// acts on it; each request a moment after the last one's cycle, at no fixed phase of the
// engine's loop.
Figure command_pickup_ms(test::Standin& standin, const std::string& token) {
    constexpr int REQUESTS = 10;
    const test::IsolatedMachine machine;
    sign_in_client(machine, standin, token);
    RunningEngine running(machine);
    const fs::path request = machine.data_root() / "clients" / CLIENT /
                             std::string(core::COMMANDS_DIR_NAME) / "upload_now";
    std::vector<double> pickups;
    for (int i = 0; i < REQUESTS; ++i) {
        const json cycle_before = running.status().value("last_cycle", json());
        std::this_thread::sleep_for(std::chrono::milliseconds(137 * (i + 1)));
        const auto dropped = std::chrono::steady_clock::now();
        test::write_file(request, "");
        while (fs::exists(request)) {
            std::this_thread::sleep_for(200us);
        }
        pickups.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - dropped)
                .count());
        if (!test::wait_until(
                [&] { return running.status().value("last_cycle", json()) != cycle_before; },
                FIRST_CYCLE_LIMIT)) {
            throw std::runtime_error("the requested cycle did not end");
        }
    }
    running.process().interrupt();
    std::sort(pickups.begin(), pickups.end());
    note(
        fmt::format("\"Upload now\" requests of a signed-in idle console engine (data folder "
                    "on disk): pick-up min {:.1f} ms, median {:.1f} ms, max {:.1f} ms of {}",
                    pickups.front(), median(pickups), pickups.back(), REQUESTS));
    return {"command_pickup_ms", pickups.back(), "ms", 100};
}

Figure engine_idle_cpu_percent(const IdleEngine& idle, const std::string& suffix, double target) {
    return {"engine_idle_cpu_percent" + suffix, idle.cpu_percent, "%", target};
}

Figure engine_rss_mib(const IdleEngine& idle) {
    return {"engine_rss_mib", idle.rss_mib, "MiB", 20};
}

}  // namespace tarvel::bench
