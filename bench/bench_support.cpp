/*
 * Prints benchmark verdicts, times work, runs child programs and reads facts about the current
 * process from the environment and /proc. Durations come from seconds_of, are collected by
 * measure_sides and leave it as one median per side. Failures to run a program or find a value are
 * thrown as exceptions, so they cannot pass for a measurement. The only shared state is the
 * interruption flag, which a signal handler sets once catch_interrupts has been called.
 */
#include "bench_support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace tarvel::bench {
namespace fs = std::filesystem;

void report(const Figure& figure) {
    // The relation printed is the one that held: at most 10 with a value of 12 gives "MISSES ...
    // 12.00 ... > target 10.00". The comparison uses unrounded values, so 10.004 misses that
    // target although it prints as 10.00.
    const bool at_least = figure.goal == Goal::AtLeast;
    const bool met = at_least ? figure.value >= figure.target : figure.value <= figure.target;
    const char* relation = at_least ? (met ? ">=" : "<") : (met ? "<=" : ">");
    fmt::print("BENCH {} {:.2f} {}\n", figure.name, figure.value, figure.unit);
    fmt::print("{} {}: {:.2f} {} {} target {:.2f}\n", met ? "MEETS" : "MISSES", figure.name,
               figure.value, figure.unit, relation, figure.target);
    std::fflush(stdout);
}

void note(const std::string& text) {
    fmt::print("  {}\n", text);
    std::fflush(stdout);
}

// Takes a copy because sorting reorders it. For {4, 1, 3, 2} the middle index is 2 and the result
// (2 + 3) / 2 = 2.5.
double median(std::vector<double> values) {
    if (values.empty()) {
        throw std::invalid_argument("median of nothing");
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Sides measure_sides(int runs, const std::function<void()>& measured,
                    const std::function<void()>& baseline, const std::function<void()>& prepare) {
    const auto timed = [&](const std::function<void()>& side) {
        if (prepare) {
            prepare();
        }
        return seconds_of(side);
    };
    timed(measured);
    timed(baseline);
    std::vector<double> measured_times;
    std::vector<double> baseline_times;
    for (int run = 0; run < runs; ++run) {
        measured_times.push_back(timed(measured));
        baseline_times.push_back(timed(baseline));
    }
    // With `runs` at 0 both lists are empty and median throws, after the untimed runs have taken
    // place.
    return {median(measured_times), median(baseline_times)};
}

void run_program(const std::vector<std::string>& argv, const fs::path& output) {
    // The pointers borrow from argv's strings, which must stay unchanged until the spawn returns.
    // argv needs at least the program name.
    std::vector<char*> args;
    for (const auto& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        throw std::runtime_error(fmt::format("cannot start {}", argv[0]));
    }
    int status = 0;
    pid_t waited = -1;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    // The message carries the raw wait status, not the exit code: on Linux an exit with 1 reads as
    // 256.
    if (waited != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error(fmt::format("{} ended with status {}", argv[0], status));
    }
}

namespace {

// A memory figure of /proc/self/status ("VmHWM", "VmRSS"), in KiB.
long memory_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The colon test demands the whole field name, and the size test keeps that index in
        // range. std::stol skips the blanks and stops before the unit.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    throw std::runtime_error(fmt::format("no {} in /proc/self/status", field));
}

}  // namespace

long peak_rss_kib() {
    return memory_kib("VmHWM");
}

long rss_kib() {
    return memory_kib("VmRSS");
}

std::string program_path(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view folders = path != nullptr ? path : "/usr/bin:/bin";
    while (!folders.empty()) {
        // Without a further colon, find returns npos and the minimum takes the rest.
        // "/usr/bin:/bin" gives 8, then 4, and the second removal empties the view and ends the
        // loop.
        const auto colon = std::min(folders.find(':'), folders.size());
        const fs::path candidate = fs::path(folders.substr(0, colon)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate.string();
        }
        folders.remove_prefix(std::min(colon + 1, folders.size()));
    }
    throw std::runtime_error(fmt::format("{} is not installed", name));
}

fs::path executable_dir() {
    return fs::read_symlink("/proc/self/exe").parent_path();
}

int env_int(const char* name, int fallback) {
    const char* value = std::getenv(name);
    // Text that does not start with a number makes std::stoi throw instead of yielding the
    // fallback.
    return value != nullptr && *value != '\0' ? std::stoi(value) : fallback;
}

namespace {
// A type that a signal handler may write. Nothing sets it back to 0.
volatile std::sig_atomic_t interruption = 0;

void note_interruption(int) {
    interruption = 1;
}
}  // namespace

void catch_interrupts() {
    std::signal(SIGINT, note_interruption);
    std::signal(SIGTERM, note_interruption);
}

bool interrupted() {
    return interruption != 0;
}

}  // namespace tarvel::bench
