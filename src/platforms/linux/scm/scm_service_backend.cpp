#include "platforms/linux/scm/scm_service_backend.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "platforms/linux/os_error.hpp"
#include "platforms/linux/scm/service_database.hpp"
#include "platforms/linux/scm/service_process.hpp"
#include "platforms/linux/scm/service_start_report.hpp"
#include "platforms/linux/service_database_dir.hpp"

namespace tarvel::platform::scm {
namespace fs = std::filesystem;

namespace {

// The supervisor answers once the service process runs; only a hanging account
// lookup could take long.
constexpr std::chrono::seconds SUPERVISOR_ANSWER_TIMEOUT{30};
constexpr mode_t SUPERVISOR_UMASK = 022;

// The supervisor's own requests: SIGTERM stops, SIGUSR1 ends the wait for a restart.
void signal_supervisor(int pid, int signal) {
    // A holder in another PID namespace shows as 0, and kill(0) would hit our own group.
    if (pid <= 0) {
        throw ServiceError(WinError::AccessDenied);
    }
    if (::kill(pid, signal) == 0) {
        return;
    }
    if (errno == EPERM) {
        throw ServiceError(WinError::AccessDenied);
    }
    // ESRCH: it has just ended, so the service is no longer active.
    throw ServiceError(WinError::ServiceNotActive);
}

// The supervisor stands for the system's service manager, so it takes nothing of its
// caller's environment but the database it serves: its own log lines carry the
// system's time zone, and the service's environment is built from its record.
std::vector<std::string> supervisor_environment() {
    std::vector<std::string> entries{
        std::string("PATH=") + std::string(SERVICE_PATH),
        fmt::format("{}={}", SUPERVISOR_REPORT_FD_ENV, SUPERVISOR_REPORT_FD)};
    if (const char* database = std::getenv("TARVEL_SCM_DIR"); database != nullptr) {
        entries.push_back(std::string("TARVEL_SCM_DIR=") + database);
    }
    return entries;
}

UniqueFd open_null_device() {
    const UniqueFd fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!fd) {
        throw_os_error("open", "/dev/null");
    }
    return high_descriptor(fd.get());
}

// The supervisor runs detached: in a session of its own, a child of init rather than
// of this process, with its standard streams on the null device.
void spawn_supervisor(const fs::path& program, std::string_view name) {
    const std::string program_path = program.string();
    CStringArray argv({program_path, "--service-supervisor", std::string(name)});
    CStringArray envp(supervisor_environment());
    const UniqueFd null_device = open_null_device();
    DescriptorPair report = make_pipe();

    const pid_t pid = ::fork();
    if (pid < 0) {
        throw_os_error("fork", program);
    }
    if (pid == 0) {
        if (::setsid() < 0 || ::fork() != 0) {
            ::_exit(0);
        }
        for (int fd = 0; fd <= 2; ++fd) {
            ::dup2(null_device.get(), fd);
        }
        ::dup2(report.write.get(), SUPERVISOR_REPORT_FD);
        // Nothing of the caller's descriptors or file mode mask reaches the supervisor.
        ::close_range(SUPERVISOR_REPORT_FD + 1, ~0U, 0);
        ::umask(SUPERVISOR_UMASK);
        if (::chdir("/") == 0) {
            ::execve(program_path.c_str(), argv.data(), envp.data());
        }
        write_all(SUPERVISOR_REPORT_FD, "2 The service supervisor could not be started.\n");
        ::_exit(127);
    }
    report.write.reset();
    int status = 0;
    retry_interrupted([&] { return ::waitpid(pid, &status, 0); });
    await_start_report(report.read, SUPERVISOR_ANSWER_TIMEOUT);
}

}  // namespace

void ScmServiceBackend::check_change_access() const {
    check_database_writable();
}

void ScmServiceBackend::create_service(std::string_view name, const ServiceConfig& config) const {
    const ServiceFolder folder(name);
    check_change_access();
    const auto lock = DatabaseLock::acquire();
    if (folder.installed()) {
        throw ServiceError(folder.marked_for_delete() ? WinError::ServiceMarkedForDelete
                                                      : WinError::ServiceExists);
    }
    // Whatever an interrupted removal left behind goes first.
    folder.remove();
    folder.write_config(config);
}

void ScmServiceBackend::change_service_config(std::string_view name,
                                              const ServiceConfig& config) const {
    const ServiceFolder folder(name);
    check_change_access();
    const auto lock = DatabaseLock::acquire();
    folder.read_config();
    if (folder.marked_for_delete()) {
        throw ServiceError(WinError::ServiceMarkedForDelete);
    }
    folder.write_config(config);
}

ServiceConfig ScmServiceBackend::query_service_config(std::string_view name) const {
    return ServiceFolder(name).read_config();
}

// A supervisor that died leaves no running service behind, so without the lock's
// holder the service is stopped, whatever it published last.
ServiceStatus ScmServiceBackend::query_service_status(std::string_view name) const {
    const ServiceFolder folder(name);
    if (!folder.installed()) {
        throw ServiceError(WinError::ServiceDoesNotExist);
    }
    if (!folder.supervisor_pid()) {
        return {};
    }
    const PublishedState state = folder.read_state();
    return {state.state, state.process_id, state.restart_pending};
}

std::vector<std::string> ScmServiceBackend::list_services() const {
    std::vector<std::string> names;
    const fs::path dir = service_database_dir();
    check_database_usable();
    if (!fs::exists(dir)) {
        return names;
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        try {
            if (entry.is_directory() && ServiceFolder(name).installed()) {
                names.push_back(name);
            }
        } catch (const ServiceError&) {
            // Not a service's folder: its name could never have been given.
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

void ScmServiceBackend::start_service(std::string_view name, const fs::path& program) const {
    const ServiceFolder folder(name);
    check_change_access();
    if (folder.read_config().start_type == ServiceStartType::Disabled) {
        throw ServiceError(WinError::ServiceDisabled);
    }
    if (const auto pid = folder.supervisor_pid()) {
        if (!folder.read_state().restart_pending) {
            throw ServiceError(WinError::ServiceAlreadyRunning);
        }
        signal_supervisor(*pid, SIGUSR1);
        return;
    }
    spawn_supervisor(program, name);
}

void ScmServiceBackend::stop_service(std::string_view name) const {
    const ServiceFolder folder(name);
    check_change_access();
    folder.read_config();
    const auto pid = folder.supervisor_pid();
    if (!pid) {
        throw ServiceError(WinError::ServiceNotActive);
    }
    const PublishedState state = folder.read_state();
    if (state.restart_pending) {
        signal_supervisor(*pid, SIGTERM);
        throw ServiceError(WinError::ServiceNotActive);
    }
    if (state.state != ServiceState::Running && state.state != ServiceState::StartPending) {
        throw ServiceError(WinError::ServiceNotActive);
    }
    signal_supervisor(*pid, SIGTERM);
}

// Under the database lock, so that a supervisor that is just ending either sees the
// mark or has already let go of its lock, and the service folder cannot stay behind.
void ScmServiceBackend::delete_service(std::string_view name) const {
    const ServiceFolder folder(name);
    check_change_access();
    const auto lock = DatabaseLock::acquire();
    folder.read_config();
    if (folder.marked_for_delete()) {
        throw ServiceError(WinError::ServiceMarkedForDelete);
    }
    const auto pid = folder.supervisor_pid();
    if (!pid) {
        folder.remove();
        return;
    }
    folder.mark_for_delete();
    if (folder.read_state().restart_pending) {
        signal_supervisor(*pid, SIGTERM);
    }
}

}  // namespace tarvel::platform::scm
