#pragma once
// Real processes for tests: a function run in a forked process, a program run to its
// end, and the signals that end or interrupt a process.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::test {

struct ProcessResult {
    int exit_code = -1;  // -signal when killed by a signal
    std::string out;
    std::string err;
};

// Forks; the child runs the function and exits with its result (1 on an exception).
class ChildProcess {
  public:
    explicit ChildProcess(const std::function<int()>& body);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    int pid() const { return pid_; }
    int wait();
    void kill_hard();

  private:
    int pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
};

enum class Signal {
    Kill,       // ends the process at once, as a crash or a power cut would
    Interrupt,  // Ctrl+C
    Terminate,  // the stop request of the system's service manager
};

// Sends the signal to the process; false when there is no such process (any more).
bool send_signal(int pid, Signal signal);
// Whether the process exists; a zombie that nobody reaped yet counts.
bool process_exists(int pid);
// Sends the signal to the calling process itself.
void signal_this_process(Signal signal);

// Runs a program to its end with the given arguments and extra environment entries
// ("NAME=value"), standard input closed, and captures both output streams.
ProcessResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env = {});

// A copy of the program that every account may run, in the folder "programs" below
// the given one (which is opened for search): a build tree in a home folder of mode
// 0700 is out of reach of an account that a test runs something as. None when the
// given folder itself lies below a folder that other accounts cannot enter.
std::optional<std::filesystem::path> copy_for_every_account(const std::filesystem::path& program,
                                                            const std::filesystem::path& folder);

// Polls a condition until it holds or the limit passes; for waiting on other
// processes, never for measuring time.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace tarvel::test
