#include "platforms/linux/scm/service_daily_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platforms/base/time_zone.hpp"
#include "platforms/linux/scm/service_process.hpp"

namespace tarvel::platform {

namespace {

constexpr mode_t LOG_FILE_MODE = 0640;

std::string day_file_name(std::chrono::system_clock::time_point time) {
    // Flooring the system clock to whole days gives the UTC date, so the file can change at
    // another hour than local midnight.
    const std::chrono::year_month_day date(std::chrono::floor<std::chrono::days>(time));
    return fmt::format("tarvel-{:04d}-{:02d}-{:02d}.log", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

// The supervisor may run as root in a folder that the service's account owns: no
// symbolic link is followed, neither for the folder nor for the file.
UniqueFd open_day_file(const std::filesystem::path& folder, const std::string& name,
                       const std::optional<FileOwner>& owner) {
    const UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        return {};
    }
    constexpr int WRITE = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC;
    // O_EXCL tells a new file from an existing one, so that only a file created here is handed to
    // the owner. Opening relative to dir keeps to the folder already opened, even if its path is
    // replaced meanwhile.
    UniqueFd file(::openat(dir.get(), name.c_str(), WRITE | O_CREAT | O_EXCL, LOG_FILE_MODE));
    if (file) {
        if (owner && ::fchown(file.get(), owner->uid, owner->gid) != 0) {
            return {};
        }
        return file;
    }
    if (errno != EEXIST) {
        return {};
    }
    // No O_CREAT here: if the file vanished since the first attempt, this open fails and the
    // record is skipped.
    file.reset(::openat(dir.get(), name.c_str(), WRITE));
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return {};
    }
    return file;
}

}  // namespace

ServiceDailyLog::ServiceDailyLog(std::filesystem::path folder, std::optional<FileOwner> owner)
    : folder_(std::move(folder)), owner_(owner) {}

void ServiceDailyLog::emit(const log::Record& record) {
    const UniqueFd file = open_day_file(folder_, day_file_name(record.time), owner_);
    if (file) {
        write_all(file.get(), log::format_record(record, to_local) + "\n");
    }
}

}  // namespace tarvel::platform
