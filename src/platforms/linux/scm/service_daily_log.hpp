#pragma once
// The supervisor's records in the service's own daily log ("tarvel-<UTC date>.log" in
// the folder its record names), so that an administrator finds crashes, restarts and
// kills beside the service's own records, also on a host without a system log.
#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "common/log.hpp"

namespace tarvel::platform {

struct FileOwner {
    uid_t uid = 0;
    gid_t gid = 0;
};

class ServiceDailyLog : public log::Handler {
  public:
    // A file the supervisor creates is given to the owner, the account the service runs
    // as, which goes on writing to it.
    ServiceDailyLog(std::filesystem::path folder, std::optional<FileOwner> owner);

    // Appends the record; a missing folder (the service has not logged yet) or a file
    // that is no plain file leaves it to the system log.
    void emit(const log::Record& record) override;
    bool writes_stream() const override { return true; }

  private:
    std::filesystem::path folder_;
    std::optional<FileOwner> owner_;
};

}  // namespace tarvel::platform
