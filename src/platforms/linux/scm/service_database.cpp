#include "platforms/linux/scm/service_database.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/error.hpp"
#include "common/json.hpp"
#include "platforms/base/file_sync.hpp"
#include "platforms/linux/atomic_file.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/service_config_record.hpp"
#include "platforms/linux/service_database_dir.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view DEFAULT_DATABASE_DIR = "/var/lib/brovik-tarvel-scm";
constexpr std::size_t MAX_NAME_LENGTH = 256;
constexpr std::chrono::milliseconds LOCK_RETRY_INTERVAL{50};
constexpr std::chrono::seconds LOCK_TIMEOUT{15};
// Anyone may read the configuration and the state; only the owner changes them.
constexpr mode_t PUBLIC_FILE_MODE = 0644;
constexpr mode_t PUBLIC_FOLDER_MODE = 0755;

// The folder and each missing one above it, made 0755 whatever the umask. Returns the
// error number of a failure, else 0.
int create_public_folder(const fs::path& dir) {
    struct stat info {};
    if (dir.empty() || ::stat(dir.c_str(), &info) == 0) {
        return 0;
    }
    if (dir.parent_path() != dir) {
        if (const int error = create_public_folder(dir.parent_path()); error != 0) {
            return error;
        }
    }
    if (::mkdir(dir.c_str(), PUBLIC_FOLDER_MODE) != 0) {
        return errno == EEXIST ? 0 : errno;
    }
    return ::chmod(dir.c_str(), PUBLIC_FOLDER_MODE) == 0 ? 0 : errno;
}

// The name becomes a folder name, so it must not lead out of the database: "a/b" and ".." are
// refused. The ban on a leading dot also keeps services apart from the database's own ".lock". The
// explicit length 3 is needed for the NUL to count among the forbidden characters.
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name.size() <= MAX_NAME_LENGTH && name.front() != '.' &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool is_permission_error(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw_os_error("open", path);
    }
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void throw_unusable_database(const fs::path& dir, int error) {
    throw ServiceError(
        is_permission_error(error) ? WinError::AccessDenied : WinError::DatabaseDoesNotExist,
        fmt::format("The service database {} cannot be used: {}. Make it a folder this account "
                    "may enter, or set TARVEL_SCM_DIR to one.",
                    dir.string(), std::strerror(error)));
}

}  // namespace

fs::path service_database_dir() {
    const char* value = std::getenv("TARVEL_SCM_DIR");
    // An empty variable counts as unset.
    return value != nullptr && *value != '\0' ? fs::path(value) : fs::path(DEFAULT_DATABASE_DIR);
}

void check_database_usable() {
    const fs::path dir = service_database_dir();
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0) {
        // A database that does not exist yet is fine: it holds no services, and the first change
        // creates it.
        if (errno != ENOENT) {
            throw_unusable_database(dir, errno);
        }
        return;
    }
    if (!S_ISDIR(info.st_mode)) {
        throw_unusable_database(dir, ENOTDIR);
    }
    // Listing the folder needs read permission, reaching the files in it needs search permission.
    if (::access(dir.c_str(), R_OK | X_OK) != 0) {
        throw_unusable_database(dir, errno);
    }
}

ServiceFolder::ServiceFolder(std::string_view name) : name_(name) {
    if (!is_plain_file_name(name)) {
        throw ServiceError(WinError::InvalidName);
    }
    check_database_usable();
    path_ = service_database_dir() / name_;
}

bool ServiceFolder::installed() const {
    // config.json alone decides: a folder left with only a state or lock file does not count as a
    // service.
    return fs::exists(path_ / "config.json");
}

ServiceConfig ServiceFolder::read_config() const {
    const fs::path path = path_ / "config.json";
    if (!fs::exists(path)) {
        throw ServiceError(WinError::ServiceDoesNotExist);
    }
    try {
        return service_config_from_json(parse_json(read_text(path), path.string()));
    } catch (const nlohmann::json::exception& e) {
        // Adds the path to the library's message, so that the damaged file can be found.
        throw JSONDecodeError(fmt::format("{}: {}", path.string(), e.what()));
    }
}

void ServiceFolder::check_trusted() const {
    const uid_t owner = ::geteuid();
    const auto refuse = [&](const fs::path& path, const std::string& why) {
        throw ServiceError(
            WinError::AccessDenied,
            fmt::format("The service record {} is refused: {}. A service runs only from a record "
                        "that no other account can change; install the service again as uid {}, "
                        "or give {} to uid {} and take write access from its group and others.",
                        path.string(), why, owner, path.string(), owner));
    };
    const auto check = [&](const fs::path& path, bool follow) {
        struct stat info {};
        if ((follow ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0) {
            if (errno == ENOENT) {
                throw ServiceError(WinError::ServiceDoesNotExist);
            }
            throw_os_error("stat", path);
        }
        if (S_ISLNK(info.st_mode)) {
            refuse(path, "it is a symbolic link");
        }
        if (info.st_uid != owner) {
            refuse(path, fmt::format("it belongs to uid {}", info.st_uid));
        }
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
            refuse(path, fmt::format("its group or others may change it (mode {:04o})",
                                     info.st_mode & 07777));
        }
    };
    check(path_ / "config.json", false);
    check(path_, false);
    check(service_database_dir(), true);
}

void ServiceFolder::write_config(const ServiceConfig& config) const {
    if (const int error = create_public_folder(path_); error != 0) {
        throw_os_error(error, "mkdir", path_);
    }
    write_file_atomically(path_ / "config.json",
                          service_config_to_json(config).dump(2, ' ', true) + "\n");
}

PublishedState ServiceFolder::read_state() const {
    const fs::path path = path_ / "state.json";
    if (!fs::exists(path)) {
        // No state file means nothing was published yet, so the defaults of PublishedState apply.
        return {};
    }
    try {
        const auto json = parse_json(read_text(path), path.string());
        PublishedState state;
        // The fields read with at() are required, and a missing one ends in the JSONDecodeError
        // below. The failure count and its reset time may be absent and then keep their defaults.
        state.state = json.at("state").get<ServiceState>();
        if (const auto& pid = json.at("process_id"); !pid.is_null()) {
            state.process_id = pid.get<int>();
        }
        state.restart_pending = json.at("restart_pending").get<bool>();
        state.failures = json.value("failures", 0);
        if (const auto resets = json.find("failures_reset_at");
            resets != json.end() && !resets->is_null()) {
            state.failures_reset_at = std::chrono::system_clock::time_point(
                std::chrono::seconds(resets->get<std::int64_t>()));
        }
        return state;
    } catch (const nlohmann::json::exception& e) {
        throw JSONDecodeError(fmt::format("{}: {}", path.string(), e.what()));
    }
}

void ServiceFolder::publish_state(const PublishedState& state) const {
    // Absent values are written as null, which read_state turns back into empty ones. The reset
    // time is cut to whole seconds, so 1.9 s after the epoch is read back as 1 s.
    const ordered_json json = {
        {"state", state.state},
        {"process_id", state.process_id ? ordered_json(*state.process_id) : ordered_json()},
        {"restart_pending", state.restart_pending},
        {"failures", state.failures},
        {"failures_reset_at", state.failures_reset_at
                                  ? ordered_json(std::chrono::duration_cast<std::chrono::seconds>(
                                                     state.failures_reset_at->time_since_epoch())
                                                     .count())
                                  : ordered_json()},
    };
    write_file_atomically(path_ / "state.json", json.dump(2) + "\n");
}

// A POSIX record lock, because testing it names the holder and takes nothing: a query
// never disturbs a supervisor that is just taking its lock.
std::optional<int> ServiceFolder::supervisor_pid() const {
    // Closing any descriptor of a file drops all POSIX record locks the process holds on it, so a
    // process that holds the SupervisorLock must not call this for the same folder.
    const UniqueFd fd(::open(lock_file().c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_os_error("open", lock_file());
    }
    struct flock probe {};
    // Asks whether a write lock would be granted. Start and length stay 0, which covers the whole
    // file, the same range SupervisorLock takes.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    if (::fcntl(fd.get(), F_GETLK, &probe) != 0) {
        throw_os_error("fcntl", lock_file());
    }
    // F_GETLK overwrites the probe: F_UNLCK means nobody is in the way, otherwise it describes the
    // conflicting lock. Locks of the calling process itself never conflict.
    if (probe.l_type == F_UNLCK) {
        return std::nullopt;
    }
    return probe.l_pid;
}

bool ServiceFolder::marked_for_delete() const {
    return fs::exists(path_ / "delete_pending");
}

void ServiceFolder::mark_for_delete() const {
    write_file_atomically(path_ / "delete_pending", "");
}

void ServiceFolder::remove() const {
    // A folder that does not exist is no error, which lets create_service clear leftovers
    // unconditionally.
    fs::remove_all(path_);
}

// None means that another process holds the lock. The lock belongs to this process: a forked child
// does not inherit it, and the kernel drops it when the process ends, however it ends.
std::optional<SupervisorLock> SupervisorLock::acquire(const ServiceFolder& folder) {
    UniqueFd fd(::open(folder.lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, PUBLIC_FILE_MODE));
    if (!fd) {
        throw_os_error("open", folder.lock_file());
    }
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK does not wait. POSIX allows either EAGAIN or EACCES for a lock held elsewhere, so
    // both count as taken.
    if (::fcntl(fd.get(), F_SETLK, &lock) != 0) {
        if (errno == EAGAIN || errno == EACCES) {
            return std::nullopt;
        }
        throw_os_error("fcntl", folder.lock_file());
    }
    return SupervisorLock(std::move(fd));
}

DatabaseLock DatabaseLock::acquire() {
    const fs::path path = service_database_dir() / ".lock";
    // The steady clock keeps the timeout right when the system time is changed. The deadline is
    // tested after an attempt, so the lock is tried at least once.
    const auto deadline = std::chrono::steady_clock::now() + LOCK_TIMEOUT;
    while (true) {
        if (auto lock = FileLock::try_acquire(path)) {
            return DatabaseLock(std::move(*lock));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            throw LockTimeout(fmt::format("Timed out waiting for the lock on {}",
                                          service_database_dir().string()));
        }
        std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
    }
}

// Creates the database folder when missing, as the first change does.
void check_database_writable() {
    const fs::path dir = service_database_dir();
    if (const int error = create_public_folder(dir); error != 0) {
        if (is_permission_error(error)) {
            throw ServiceError(WinError::AccessDenied);
        }
        throw_os_error(error, "mkdir", dir);
    }
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        if (is_permission_error(errno)) {
            throw ServiceError(WinError::AccessDenied);
        }
        throw_os_error("access", dir);
    }
}

}  // namespace tarvel::platform
