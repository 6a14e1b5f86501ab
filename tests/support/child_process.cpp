/*
 * Forks processes, waits for them and turns their wait status into one number. ChildProcess runs a
 * function in the fork, while run_program replaces the fork with another program and reads its
 * output back once it has ended. Both pass the status through decode. The signal helpers work on
 * bare process ids; kill_hard uses one of them and then reaps the child.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tarvel::test {

namespace {

// An exit with 3 gives 3; a death by SIGKILL, signal 9, gives -9.
int decode(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return -WTERMSIG(status);
    }
    return -1;
}

int number_of(Signal signal) {
    switch (signal) {
        case Signal::Kill:
            return SIGKILL;
        case Signal::Interrupt:
            return SIGINT;
        case Signal::Terminate:
            return SIGTERM;
    }
    return SIGKILL;
}

}  // namespace

ChildProcess::ChildProcess(const std::function<int()>& body) {
    pid_ = fork();
    if (pid_ < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
        int code = 1;
        try {
            code = body();
        } catch (...) {
            code = 1;
        }
        // _exit skips the exit handlers and the stdio buffers copied from the parent, which a
        // plain exit would run and flush a second time.
        _exit(code);
    }
}

ChildProcess::~ChildProcess() {
    if (!reaped_) {
        kill_hard();
    }
}

int ChildProcess::wait() {
    // A child can be reaped only once, so the status is kept and later calls decode it again.
    if (!reaped_) {
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    return decode(status_);
}

void ChildProcess::kill_hard() {
    // Once the child is reaped the system may give its id to another process, so no signal is sent
    // then.
    if (!reaped_) {
        send_signal(pid_, Signal::Kill);
        wait();
    }
}

bool send_signal(int pid, Signal signal) {
    return ::kill(pid, number_of(signal)) == 0;
}

bool process_exists(int pid) {
    return ::kill(pid, 0) == 0;
}

void signal_this_process(Signal signal) {
    ::kill(::getpid(), number_of(signal));
}

ProcessResult run_program(const std::filesystem::path& program,
                          const std::vector<std::string>& args,
                          const std::vector<std::string>& env) {
    TempDir dir;
    // Files rather than pipes: a program that writes much cannot block on a full pipe while the
    // parent waits for it.
    const auto out_path = dir / "out";
    const auto err_path = dir / "err";
    const pid_t pid = fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDONLY);
        const int out_fd = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(null_fd, 0);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        for (const auto& entry : env) {
            // putenv keeps the pointer, not a copy; the strings outlive it because execve follows
            // in the same scope.
            putenv(const_cast<char*>(entry.c_str()));
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& arg : args) {
            argv.push_back(const_cast<char*>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execve(program.c_str(), argv.data(), environ);
        // Reached only when execve fails; 127 is also what a shell reports for a command it cannot
        // find.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return ProcessResult{decode(status), read_file(out_path), read_file(err_path)};
}

std::optional<std::filesystem::path> copy_for_every_account(const std::filesystem::path& program,
                                                            const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    const fs::path absolute = fs::absolute(folder);
    // For the folder /home/me/build this checks /home/me and /home and stops at the root. It runs
    // before any mode is changed, so a refusal leaves the folder as it was.
    for (fs::path above = absolute.parent_path(); above != above.parent_path();
         above = above.parent_path()) {
        if ((fs::status(above).permissions() & fs::perms::others_exec) == fs::perms::none) {
            return std::nullopt;
        }
    }
    fs::permissions(absolute, fs::perms::others_exec, fs::perm_options::add);
    const fs::path programs = absolute / "programs";
    fs::create_directories(programs);
    // Set explicitly, because the umask may have taken bits away at creation.
    fs::permissions(programs, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
    const fs::path copy = programs / program.filename();
    fs::copy_file(program, copy, fs::copy_options::overwrite_existing);
    fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    return copy;
}

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // A last look, so that a condition that came true during the final sleep counts and a limit of
    // zero still tests once.
    return condition();
}

}  // namespace tarvel::test
