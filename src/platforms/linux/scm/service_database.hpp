#pragma once
// The files of the service database: one folder per service with config.json (the
// configuration, written by the service manager), state.json (the state, published by
// the supervisor) and supervisor.lock (held by the one supervisor of the service).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platforms/base/file_lock.hpp"
#include "platforms/base/process.hpp"
#include "platforms/base/service_manager.hpp"
#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {

// What the supervisor publishes. The supervisor's own process is the holder of the
// lock, never a number in a file that might be stale.
struct PublishedState {
    ServiceState state = ServiceState::StartPending;
    std::optional<int> process_id;
    // Stopped after a failure, waiting for the delay of its restart.
    bool restart_pending = false;
    // The failures counted towards the failure actions, and when that count starts
    // again from zero; kept here so that the count survives a stop and a start.
    int failures = 0;
    std::optional<std::chrono::system_clock::time_point> failures_reset_at;
};

// Throws ServiceError unless the database folder is missing (no services yet) or a
// folder this process may enter: an unusable database never reads as an empty one.
void check_database_usable();
// Throws ServiceError WinError::AccessDenied unless this process may change the
// database; creates its folder when missing.
void check_database_writable();

class ServiceFolder {
  public:
    // Throws ServiceError WinError::InvalidName unless the name is a plain file name.
    explicit ServiceFolder(std::string_view name);

    const std::string& name() const { return name_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path lock_file() const { return path_ / "supervisor.lock"; }

    bool installed() const;
    // WinError::ServiceDoesNotExist when not installed.
    ServiceConfig read_config() const;
    // Throws ServiceError WinError::AccessDenied, saying what to do, unless config.json
    // and every folder from the service's up to the database folder belong to this
    // process's account and are writable by no group and no others: a supervisor runs
    // only what no other account could have written, above all one that runs as root.
    void check_trusted() const;
    void write_config(const ServiceConfig& config) const;
    // While no state was published yet, the service is starting.
    PublishedState read_state() const;
    void publish_state(const PublishedState& state) const;

    // The process holding supervisor.lock; none while no supervisor runs.
    std::optional<int> supervisor_pid() const;

    bool marked_for_delete() const;
    void mark_for_delete() const;
    void remove() const;

  private:
    std::string name_;
    std::filesystem::path path_;
};

// Makes its holder the service's one supervisor; released when the holder ends, also
// when it is killed.
class SupervisorLock {
  public:
    // None when another supervisor holds it.
    static std::optional<SupervisorLock> acquire(const ServiceFolder& folder);

  private:
    explicit SupervisorLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// Serialises the changes of the database between processes.
class DatabaseLock {
  public:
    // Waits up to 15 seconds, then throws LockTimeout.
    static DatabaseLock acquire();

  private:
    explicit DatabaseLock(FileLock lock) : lock_(std::move(lock)) {}
    FileLock lock_;
};

}  // namespace tarvel::platform
