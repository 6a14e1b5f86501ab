/*
 * Runs one service as a child process and keeps it in line with its record until it stops for
 * good. The configuration is checked, the lock taken and the program forked; then a single thread
 * polls two inputs, a signalfd and the service's status socket, plus one deadline. Status lines,
 * signals and the deadline change a few shared fields, and each state change is published to the
 * service's folder. The process's exit ends the loop or schedules a restart, which goes through
 * the same start code again. Signals must be blocked before the first fork, and the lock is held
 * until the loop ends.
 */
#include "platforms/base/service_supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "platforms/base/service_manager.hpp"
#include "platforms/base/service_status_channel.hpp"
#include "platforms/base/time_zone.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/scm/service_account.hpp"
#include "platforms/linux/scm/service_daily_log.hpp"
#include "platforms/linux/scm/service_database.hpp"
#include "platforms/linux/scm/service_process.hpp"
#include "platforms/linux/scm/service_start_report.hpp"

namespace tarvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// The child's dup2 puts the status socket on this number, replacing whatever the supervisor had
// there, such as the starter's answer pipe, which also comes in on 3.
constexpr int SERVICE_STATUS_FD = 3;
// Takes write access from the group and everything from others: a file created with 0666 ends up
// 0640, a folder created with 0777 ends up 0750.
constexpr mode_t SERVICE_UMASK = 027;
constexpr std::string_view FALLBACK_LANGUAGE = "C.UTF-8";

// LANG of the system's locale settings (Debian's, then systemd's file); C.UTF-8
// without them.
std::string system_language() {
    // The first non-empty value wins. A file that is absent yields no lines, and an empty LANG=
    // lets the search go on to the next line or file.
    for (const char* file : {"/etc/default/locale", "/etc/locale.conf"}) {
        std::ifstream in(file);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("LANG=")) {
                continue;
            }
            // The prefix is five characters, and the quotes are optional in these files:
            // LANG="de_DE.UTF-8" becomes de_DE.UTF-8.
            std::string value = line.substr(5);
            std::erase(value, '"');
            if (!value.empty()) {
                return value;
            }
        }
    }
    return std::string(FALLBACK_LANGUAGE);
}
constexpr std::size_t MAX_STATUS_MESSAGE = 256;

// The supervisor's records go where the system keeps its service events: syslog,
// facility daemon, under the service's name.
class SyslogHandler : public log::Handler {
  public:
    // openlog keeps the pointer it is given instead of copying the text, so the name has to live
    // in a member for as long as the log is open.
    explicit SyslogHandler(const std::string& ident) : ident_(ident) {
        ::openlog(ident_.c_str(), LOG_PID, LOG_DAEMON);
    }
    ~SyslogHandler() override { ::closelog(); }
    void emit(const log::Record& record) override {
        // Levels are compared as thresholds, so anything above Error is LOG_ERR too. The message
        // is passed as an argument, not as the format, because a percent sign in it would
        // otherwise be interpreted.
        const int priority = record.level >= log::Level::Error     ? LOG_ERR
                             : record.level >= log::Level::Warning ? LOG_WARNING
                                                                   : LOG_INFO;
        ::syslog(priority, "%s", record.message.c_str());
    }

  private:
    std::string ident_;
};

// The number has to fill the whole rest of the line: with the prefix "STOPPED ", "STOPPED 5" gives
// 5 and "STOPPED -1" gives -1, while "STOPPED 5x", "STOPPED " and a value too large for long long
// give nothing.
std::optional<long long> number_after(std::string_view line, std::string_view prefix) {
    if (!line.starts_with(prefix)) {
        return std::nullopt;
    }
    line.remove_prefix(prefix.size());
    long long value = 0;
    const auto [end, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || end != line.data() + line.size()) {
        return std::nullopt;
    }
    return value;
}

// Signals arrive as readable events, so the loop has one place for every input. The
// mask before blocking is what the service process gets back.
class SignalEvents {
  public:
    // The signals are blocked before the descriptor exists; an unblocked SIGTERM would take its
    // default action and end the supervisor instead of becoming readable.
    SignalEvents() {
        sigemptyset(&handled_);
        for (const int signal : {SIGTERM, SIGINT, SIGUSR1, SIGCHLD}) {
            sigaddset(&handled_, signal);
        }
        ::sigprocmask(SIG_BLOCK, &handled_, &original_);
        fd_.reset(::signalfd(-1, &handled_, SFD_CLOEXEC | SFD_NONBLOCK));
        if (!fd_) {
            throw_os_error("signalfd", "signals");
        }
    }
    ~SignalEvents() { ::sigprocmask(SIG_SETMASK, &original_, nullptr); }
    SignalEvents(const SignalEvents&) = delete;
    SignalEvents& operator=(const SignalEvents&) = delete;

    int fd() const { return fd_.get(); }
    const sigset_t& original_mask() const { return original_; }

    // Reads until the non-blocking descriptor has nothing left. Equal signals that were pending
    // together arrive as one, so an entry means "at least once", not a count.
    std::vector<int> take() {
        std::vector<int> signals;
        signalfd_siginfo info{};
        while (::read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            signals.push_back(static_cast<int>(info.ssi_signo));
        }
        return signals;
    }

  private:
    sigset_t handled_{};
    sigset_t original_{};
    UniqueFd fd_;
};

// What the forked child sends back when it could not become the service process.
struct ChildFailure {
    // start_process turns ACCOUNT into a logon failure and judges EXEC by its errno. Both ends of
    // the pipe are the same program, so the struct travels as plain bytes.
    enum Step : int { ACCOUNT = 1, EXEC = 2 };
    int step = 0;
    int error = 0;
};

// At most one of two conditions holds: a process is running (child_ > 0) or a restart is waiting
// (restart_pending_). deadline_ serves both, as the time to kill a stopping process or the time to
// restart, and these fields decide which is meant.
class Supervisor {
  public:
    Supervisor(std::string_view name, SupervisorTimings timings)
        : folder_(name), timings_(timings) {}
    // The logger outlives this object and would go on writing to the daily log. When run throws,
    // this happens before the caller's handler logs the error, so that record goes to the
    // remaining handlers only.
    ~Supervisor() {
        if (daily_log_) {
            log::logger().remove_handler(daily_log_);
        }
    }
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;

    void run(StartReport& report);

  private:
    void start_process();
    std::vector<std::string> service_environment(const std::map<std::string, std::string>& recorded,
                                                 const ServiceAccount& account) const;
    [[noreturn]] void become_service(const std::optional<ServiceAccount>& account,
                                     CStringArray& argv, CStringArray& envp,
                                     const DescriptorPair& status, const DescriptorPair& failure,
                                     pid_t supervisor) const;
    void read_status();
    void handle_line(std::string_view line);
    void handle_signal(int signal);
    void handle_exit();
    void request_stop();
    void handle_deadline();
    void schedule_restart();
    void restart();
    void log_into_service_folder();
    void take_failure_count();
    void publish(ServiceState state);
    void remove_when_marked();
    int poll_timeout() const;

    ServiceFolder folder_;
    SupervisorTimings timings_;
    ServiceConfig config_;
    std::optional<SupervisorLock> lock_;
    std::optional<SignalEvents> signals_;
    std::shared_ptr<log::Handler> daily_log_;

    pid_t child_ = -1;
    UniqueFd status_;
    bool stop_requested_ = false;
    // Empty until a STOPPED line arrives. An exit while it is still empty counts as a crash.
    std::optional<long long> reported_exit_code_;
    std::chrono::milliseconds wait_hint_{0};
    std::optional<Clock::time_point> deadline_;
    bool restart_pending_ = false;
    bool finished_ = false;
    int failures_ = 0;
    // Wall-clock time, because it is published and taken up again by a later supervisor process; a
    // steady clock reading would mean nothing after a reboot.
    std::optional<std::chrono::system_clock::time_point> failures_reset_at_;
};

void Supervisor::run(StartReport& report) {
    folder_.check_trusted();
    config_ = folder_.read_config();
    if (config_.start_type == ServiceStartType::Disabled) {
        throw ServiceError(WinError::ServiceDisabled);
    }
    // Held through restarts and waiting times as well, so a second supervisor for the same service
    // fails here before it writes logs or state.
    lock_ = SupervisorLock::acquire(folder_);
    if (!lock_) {
        throw ServiceError(WinError::ServiceAlreadyRunning);
    }
    log_into_service_folder();
    take_failure_count();
    // Has to come before the fork: SIGCHLD is then already blocked and stays pending, even for a
    // service that exits at once.
    signals_.emplace();
    publish(ServiceState::StartPending);
    start_process();
    // Tells the starter that the program was executed. Whether the service is ready shows only
    // later, through its RUNNING line.
    report.succeeded();

    while (!finished_) {
        // revents start at zero, so after an interrupted poll neither input looks ready and only
        // the deadline is checked.
        pollfd inputs[2] = {{signals_->fd(), POLLIN, 0}, {status_.get(), POLLIN, 0}};
        if (::poll(inputs, 2, poll_timeout()) < 0 && errno != EINTR) {
            throw_os_error("poll", folder_.path());
        }
        // Status comes before signals, so that a wait hint already sent counts when a stop request
        // in the same round sets its deadline.
        if ((inputs[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            read_status();
        }
        if ((inputs[0].revents & POLLIN) != 0) {
            for (const int signal : signals_->take()) {
                handle_signal(signal);
            }
        }
        // Cleared before the handler runs, so that one deadline acts once and the loop does not
        // spin on a time that has passed.
        if (deadline_ && Clock::now() >= *deadline_) {
            deadline_.reset();
            handle_deadline();
        }
    }
    // Released first: the service reads "stopped" from now on, and a deletion that comes
    // in now removes the folder itself.
    lock_.reset();
    remove_when_marked();
}

void Supervisor::start_process() {
    stop_requested_ = false;
    reported_exit_code_.reset();
    wait_hint_ = std::chrono::milliseconds(0);

    // Everything that allocates or looks something up is prepared before the fork, which leaves
    // the child little more than system calls. An empty account means the supervisor's own.
    const auto account = resolve_service_account(config_.account);
    CStringArray argv(split_command_line(config_.command_line));
    if (argv.data()[0] == nullptr) {
        throw ServiceError(WinError::FileNotFound);
    }
    CStringArray envp(service_environment(config_.environment, account ? *account : own_account()));
    DescriptorPair status = make_message_socket_pair();
    DescriptorPair failure_pipe = make_pipe();
    // Taken before the fork, so that the child can compare it with its parent and notice a
    // supervisor that has already died.
    const pid_t supervisor = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw_os_error("fork", folder_.path());
    }
    if (pid == 0) {
        become_service(account, argv, envp, status, failure_pipe, supervisor);
    }
    // Also here, so that the group exists before the supervisor might signal it.
    ::setpgid(pid, pid);
    // The parent's copy of the write end must go first. The read below ends when the last write
    // end closes, which a successful exec does in the child; with this copy open it would block
    // for good.
    failure_pipe.write.reset();
    ChildFailure failure;
    const ssize_t got = retry_interrupted(
        [&] { return ::read(failure_pipe.read.get(), &failure, sizeof failure); });
    // A full record means that the child failed before or at the exec; end of file means that the
    // program is running. The child is reaped here because child_ is not set yet and the SIGCHLD
    // handling would pass it over.
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        if (failure.step == ChildFailure::ACCOUNT) {
            log::error("The service could not take on its account: {}",
                       std::strerror(failure.error));
            throw ServiceError(WinError::ServiceLogonFailed);
        }
        log::error("The service program could not be started: {}: {}", argv.data()[0],
                   std::strerror(failure.error));
        if (failure.error == ENOENT) {
            throw ServiceError(WinError::FileNotFound);
        }
        if (failure.error == EACCES) {
            throw ServiceError(WinError::AccessDenied);
        }
        throw OSError(fmt::format("[Errno {}] {}: '{}'", failure.error,
                                  std::strerror(failure.error), argv.data()[0]));
    }
    child_ = pid;
    // The write end stays in the local pair and closes on return, so the service's side alone
    // keeps the channel open and its end can be seen.
    status_ = std::move(status.read);
    publish(ServiceState::StartPending);
}

// The service's environment is the service manager's, never its caller's: a fixed
// PATH, the system's language (the zone is the system's, TZ unset), the account's
// names, the database it runs under, and the variables of its record.
std::vector<std::string> Supervisor::service_environment(
    const std::map<std::string, std::string>& recorded, const ServiceAccount& account) const {
    // The record goes in first and the fixed entries overwrite it, so a recorded PATH or HOME has
    // no effect and no name appears twice.
    std::map<std::string, std::string> variables = recorded;
    variables["PATH"] = std::string(SERVICE_PATH);
    variables["LANG"] = system_language();
    variables["HOME"] = account.home;
    variables["USER"] = account.name;
    variables["LOGNAME"] = account.name;
    variables.erase("TZ");
    if (const char* database = std::getenv("TARVEL_SCM_DIR"); database != nullptr) {
        variables["TARVEL_SCM_DIR"] = database;
    }
    variables[std::string(SERVICE_STATUS_FD_ENV)] = std::to_string(SERVICE_STATUS_FD);
    std::vector<std::string> entries;
    for (const auto& [name, value] : variables) {
        entries.push_back(name + "=" + value);
    }
    return entries;
}

// Only async-signal-safe calls from here to execve, apart from the group lookup.
void Supervisor::become_service(const std::optional<ServiceAccount>& account, CStringArray& argv,
                                CStringArray& envp, const DescriptorPair& status,
                                const DescriptorPair& failure, pid_t supervisor) const {
    // Sends the step and errno through the pipe that start_process is reading, then leaves with
    // _exit, which skips the exit handlers and stream buffers copied from the supervisor.
    const auto fail = [&](ChildFailure::Step step, int error) {
        const ChildFailure report{step, error};
        write_all(failure.write.get(),
                  std::string_view(reinterpret_cast<const char*>(&report), sizeof report));
        ::_exit(127);
    };
    ::sigprocmask(SIG_SETMASK, &signals_->original_mask(), nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    // A group of its own, so that a kill reaches whatever the service started, and
    // nothing the supervisor's caller sends to its own group reaches the service.
    ::setpgid(0, 0);
    ::umask(SERVICE_UMASK);
    if (account) {
        if (const int error = switch_to_account(*account); error != 0) {
            fail(ChildFailure::ACCOUNT, error);
        }
    }
    // Set after the account switch, which clears it. A supervisor that dies leaves no
    // running service behind, and no second engine can meet a first one.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Closes the gap before the prctl: a supervisor that died earlier sends no death signal any
    // more, but the child then has another parent.
    if (::getppid() != supervisor) {
        ::_exit(1);
    }
    ::dup2(status.write.get(), SERVICE_STATUS_FD);
    // The failure pipe closes itself at the exec; any other descriptor, also one the
    // supervisor's starter left open without close-on-exec, is not the service's.
    ::close_range(SERVICE_STATUS_FD + 1, failure.write.get() - 1, 0);
    ::close_range(failure.write.get() + 1, ~0U, 0);
    ::execve(argv.data()[0], argv.data(), envp.data());
    // execve returns only when it failed.
    fail(ChildFailure::EXEC, errno);
    ::_exit(127);
}

// Takes everything that is waiting without blocking; both the loop and handle_exit use it. End of
// file or a real error closes the channel but does not end the service, which is judged by its
// exit alone.
void Supervisor::read_status() {
    char buffer[MAX_STATUS_MESSAGE];
    while (status_) {
        const ssize_t got = ::recv(status_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            return;
        }
        if (got <= 0) {
            status_.reset();
            return;
        }
        std::string_view text(buffer, static_cast<std::size_t>(got));
        // One message may hold several lines: "STOP_PENDING 3000\nSTOPPED 0\n" gives two calls. A
        // last line without a line break is handled too, and a final break adds no empty line.
        while (!text.empty()) {
            const auto end = text.find('\n');
            handle_line(text.substr(0, end));
            text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        }
    }
}

void Supervisor::handle_line(std::string_view line) {
    if (line == "RUNNING") {
        // A late RUNNING must not turn a published StopPending back into Running.
        if (!stop_requested_) {
            publish(ServiceState::Running);
        }
    } else if (const auto hint = number_after(line, "STOP_PENDING ")) {
        wait_hint_ = std::chrono::milliseconds(std::max(*hint, 0LL));
        publish(ServiceState::StopPending);
        // Each new hint restarts the time allowed, counted from its arrival: a hint of 5000 with a
        // grace of 2000 allows 7000 milliseconds from now. A service that stops on its own accord
        // gets no deadline.
        if (stop_requested_) {
            deadline_ = Clock::now() + wait_hint_ + timings_.stop_kill_grace;
        }
    } else if (const auto code = number_after(line, "STOPPED ")) {
        // Only remembered here; handle_exit decides what it means once the process has really
        // gone.
        reported_exit_code_ = *code;
    } else {
        log::warning("Unknown status line from the service: {}", line);
    }
}

void Supervisor::handle_signal(int signal) {
    if (signal == SIGCHLD) {
        int wait_status = 0;
        // handle_exit sets child_ to -1, so the loop ends after one exit, and a SIGCHLD for a
        // child already reaped does nothing.
        while (child_ > 0 && ::waitpid(child_, &wait_status, WNOHANG) == child_) {
            handle_exit();
        }
    } else if (signal == SIGUSR1) {
        // Cuts the waiting time short and restarts now. In any other state the signal has no
        // effect.
        if (restart_pending_) {
            restart();
        }
    } else {
        request_stop();
    }
}

void Supervisor::request_stop() {
    // No process exists while a restart is waiting, so the stop is complete as soon as the restart
    // is dropped.
    if (restart_pending_) {
        restart_pending_ = false;
        finished_ = true;
        return;
    }
    // A repeated stop request is ignored; it neither sends a second SIGTERM nor moves the
    // deadline.
    if (child_ < 0 || stop_requested_) {
        return;
    }
    // handle_exit needs this to tell a requested stop from a failure. SIGTERM goes to the service
    // process alone, so that it can wind up its own children; only the kill after the deadline
    // goes to the whole group.
    stop_requested_ = true;
    ::kill(child_, SIGTERM);
    publish(ServiceState::StopPending);
    deadline_ = Clock::now() + wait_hint_ + timings_.stop_kill_grace;
}

// After the kill nothing is finished here: the SIGCHLD that follows leads to handle_exit, which
// sees the requested stop and ends the loop.
void Supervisor::handle_deadline() {
    if (restart_pending_) {
        restart();
    } else if (child_ > 0 && stop_requested_) {
        log::error("The {} service did not stop within {} milliseconds and was ended.",
                   config_.display_name, (wait_hint_ + timings_.stop_kill_grace).count());
        ::kill(-child_, SIGKILL);
    }
}

// A stop that was asked for is never a failure; otherwise a crash (no STOPPED line)
// is, and with the non-crash flag so is a stop with a non-zero code.
void Supervisor::handle_exit() {
    // Cleared first, so that states published from here on carry no process id. The socket is then
    // drained, because a STOPPED line sent just before the exit may still be unread and its
    // absence would look like a crash. The deadline goes last, since a STOP_PENDING line among
    // those may have set it again.
    child_ = -1;
    read_status();
    status_.reset();
    deadline_.reset();
    const bool crashed = !reported_exit_code_;
    // The exit code is read only when there is one. With the non-crash flag off, "STOPPED 3" ends
    // the supervisor normally; with it on, it counts as a failure. An exit without the line is a
    // failure either way, unless a stop was requested.
    const bool failed =
        !stop_requested_ &&
        (crashed || (config_.failure_actions.on_non_crash_failures && *reported_exit_code_ != 0));
    if (failed && !folder_.marked_for_delete()) {
        schedule_restart();
    } else {
        finished_ = true;
    }
}

void Supervisor::schedule_restart() {
    const auto now = Clock::now();
    const auto wall_now = std::chrono::system_clock::now();
    const auto& actions = config_.failure_actions;
    // The period runs from the latest failure, since each one moves the limit on. With a period of
    // 24 hours, a failure 23 hours after the last raises the count, and one 25 hours after starts
    // again at 1.
    if (failures_reset_at_ && wall_now >= *failures_reset_at_) {
        failures_ = 0;
    }
    ++failures_;
    failures_reset_at_ = wall_now + actions.reset_period;
    if (actions.restart_delays.empty()) {
        log::error("The {} service terminated unexpectedly. It has done this {} time(s).",
                   config_.display_name, failures_);
        finished_ = true;
        return;
    }
    // The last delay repeats once the list is used up: with three delays, failure 1 takes index 0,
    // failure 3 index 2 and failure 7 index 2 again. The count is at least 1 and the list not
    // empty here, so the subtraction cannot wrap.
    const std::size_t index =
        std::min<std::size_t>(static_cast<std::size_t>(failures_), actions.restart_delays.size()) -
        1;
    const auto delay = actions.restart_delays[index];
    log::error(
        "The {} service terminated unexpectedly. It has done this {} time(s). The following "
        "corrective action will be taken in {} milliseconds: Restart the service.",
        config_.display_name, failures_, delay.count());
    // Set before publishing, because the published state includes it and so distinguishes a
    // waiting service from one that has stopped for good.
    restart_pending_ = true;
    publish(ServiceState::Stopped);
    deadline_ = now + delay;
}

// The configuration may have changed while the service waited; the restart follows
// the current one.
void Supervisor::restart() {
    restart_pending_ = false;
    // A restart brought on by SIGUSR1 comes before its deadline, which would otherwise still
    // expire while the new process runs.
    deadline_.reset();
    try {
        folder_.check_trusted();
        config_ = folder_.read_config();
        if (config_.start_type == ServiceStartType::Disabled || folder_.marked_for_delete()) {
            finished_ = true;
            return;
        }
        log::info("Restarting the {} service after its failure.", config_.display_name);
        publish(ServiceState::StartPending);
        start_process();
    } catch (const std::exception& e) {
        // The starter had its answer long ago, so an error here is logged and ends the loop
        // instead of leaving run as an exception.
        log::error("The {} service could not be restarted: {}", config_.display_name, e.what());
        finished_ = true;
    }
}

// Called once for each supervisor, after the lock is taken; restarts go on with the same handler.
// With an account in the record, its user and group are handed to the log as owner.
void Supervisor::log_into_service_folder() {
    if (config_.log_folder.empty()) {
        return;
    }
    std::optional<FileOwner> owner;
    try {
        if (const auto account = resolve_service_account(config_.account)) {
            owner = FileOwner{account->uid, account->gid};
        }
    } catch (const std::exception&) {
        // The start reports the account's failure; the lines of the supervisor's own
        // files need no owner until then.
    }
    daily_log_ = std::make_shared<ServiceDailyLog>(config_.log_folder, owner);
    log::logger().add_handler(daily_log_);
}

// The count of an earlier run of the service goes on, as the service manager's does
// until its reset period has passed without a failure.
void Supervisor::take_failure_count() {
    // Has to run before the first publish, which would overwrite the stored count with zero. An
    // unreadable state costs the count but does not prevent the start.
    try {
        const PublishedState earlier = folder_.read_state();
        failures_ = earlier.failures;
        failures_reset_at_ = earlier.failures_reset_at;
    } catch (const std::exception& e) {
        log::warning("The failure count of the service could not be read; it starts again: {}",
                     e.what());
    }
}

void Supervisor::publish(ServiceState state) {
    // Errors end here because a state that cannot be written is no reason to abandon a running
    // service.
    try {
        folder_.publish_state({state, child_ > 0 ? std::optional<int>(child_) : std::nullopt,
                               restart_pending_, failures_, failures_reset_at_});
    } catch (const std::exception& e) {
        log::error("The service state could not be published: {}", e.what());
    }
}

void Supervisor::remove_when_marked() {
    try {
        // The mark is read under the database lock, so that the check and the removal form one
        // step for others who take that lock.
        const auto lock = DatabaseLock::acquire();
        if (folder_.marked_for_delete()) {
            folder_.remove();
        }
    } catch (const std::exception& e) {
        log::error("The deleted service could not be removed: {}", e.what());
    }
}

// Without a deadline, -1 lets poll wait for input alone. Rounding up turns 0.4 milliseconds into
// 1; rounding down would give 0 and make the loop spin until the time is reached. A deadline
// already past gives 0, and one beyond the range of int is waited for in several rounds.
int Supervisor::poll_timeout() const {
    if (!deadline_) {
        return -1;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, std::numeric_limits<int>::max()));
}

}  // namespace

int run_service_supervisor(std::string_view name, SupervisorTimings timings) {
    StartReport report = StartReport::from_environment();
    // A starter that has gone away must not take the supervisor with it.
    ::signal(SIGPIPE, SIG_IGN);
    // Started by the service manager, the standard error stream is the null device; run
    // by hand, it shows what syslog gets.
    const std::vector<std::shared_ptr<log::Handler>> handlers{
        std::make_shared<SyslogHandler>(std::string(name)),
        std::make_shared<log::StreamHandler>(std::cerr, to_local)};
    // Added before the supervisor is created, so that its earliest errors are recorded, and
    // removed at the end because the logger is shared by the whole process.
    for (const auto& handler : handlers) {
        log::logger().add_handler(handler);
    }
    log::logger().set_level(log::Level::Info);
    int status = 0;
    try {
        Supervisor supervisor(name, timings);
        supervisor.run(report);
    } catch (const std::exception& e) {
        log::error("The {} service failed: {}", name, e.what());
        // Only a ServiceError carries a Windows code; other exceptions are reported with 0 and
        // their text. After a start already reported as successful, the starter gets no second
        // answer.
        const auto* service_error = dynamic_cast<const ServiceError*>(&e);
        report.failed(service_error != nullptr ? static_cast<int>(service_error->code()) : 0,
                      e.what());
        status = 1;
    }
    for (const auto& handler : handlers) {
        log::logger().remove_handler(handler);
    }
    return status;
}

}  // namespace tarvel::platform
