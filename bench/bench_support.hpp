#pragma once
// Timing, child programs and the report lines shared by the benchmarks. Every figure
// is a ratio against a baseline measured in the same run, or an absolute amount
// with a fixed target, so that one machine's speed does not decide the verdict.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::bench {

enum class Goal { AtMost, AtLeast };

struct Figure {
    std::string name;
    double value = 0;
    std::string unit;
    double target = 0;
    Goal goal = Goal::AtMost;  // whether the figure meets the target at most or at least
};

// "BENCH <name> <value> <unit>" on standard output, then the verdict on its own line.
void report(const Figure& figure);
// An indented line of detail: the two sides of a ratio, what was checked.
void note(const std::string& text);

double median(std::vector<double> values);
double seconds_of(const std::function<void()>& work);

// The medians of the two sides, each run once untimed first and then alternately
// `runs` times, so that drift over the run hits both sides alike.
struct Sides {
    double measured = 0;
    double baseline = 0;
    double ratio() const { return measured / baseline; }
};
// prepare runs untimed before every run of either side (a fresh tree to move, say).
Sides measure_sides(int runs, const std::function<void()>& measured,
                    const std::function<void()>& baseline,
                    const std::function<void()>& prepare = {});

// Runs the program to its end with standard input from /dev/null and standard output
// into the file; throws when it cannot start or exits other than 0.
void run_program(const std::vector<std::string>& argv,
                 const std::filesystem::path& output = "/dev/null");

// The program's file as the PATH search finds it, looked up before anything is timed.
std::string program_path(std::string_view name);

// The peak resident memory of this process so far (VmHWM), in KiB.
long peak_rss_kib();
// The resident memory of this process now (VmRSS), in KiB.
long rss_kib();

// The folder of the running executable, where the helper programs are built.
std::filesystem::path executable_dir();

// The whole number in the environment variable; the fallback when it is unset or empty.
int env_int(const char* name, int fallback);

// From the call on, Ctrl+C and SIGTERM only raise a flag, so that a long run (the soak,
// the power cuts) still cleans up and reports what it has; interrupted() reads it.
void catch_interrupts();
bool interrupted();

}  // namespace tarvel::bench
