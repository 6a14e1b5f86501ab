#pragma once
// Daily log files beside each settings file, switched at midnight UTC and kept for
// 90 days, also in processes that run for months.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "common/clock.hpp"
#include "common/log.hpp"

namespace tarvel::core {

inline constexpr int LOG_RETENTION_DAYS = 90;
inline constexpr std::chrono::seconds LOG_MAINTENANCE_INTERVAL{60};

// Writes records into the folder's file of the current UTC day. A maintenance thread
// switches files and deletes old ones also while nothing is logged.
class DailyLogHandler : public log::Handler {
  public:
    // Throws OSError when the day's file cannot be opened.
    explicit DailyLogHandler(
        const std::filesystem::path& folder,
        Clock clock = [] { return std::chrono::system_clock::now(); });
    ~DailyLogHandler() override;
    DailyLogHandler(const DailyLogHandler&) = delete;
    DailyLogHandler& operator=(const DailyLogHandler&) = delete;

    // A record that may wait is kept with the others waiting, up to a bound; the next
    // one that may not writes them all before itself in one piece.
    void emit(const log::Record& record) override;
    bool writes_stream() const override { return true; }
    void flush() override;
    // Stops the maintenance thread and closes the file; later records are dropped.
    void close() override;

    // Switches to the file of now's UTC day when it changed, then applies retention
    // with the open file kept. Does nothing once closing has begun.
    void maintain(std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

    const std::filesystem::path& folder() const { return folder_; }

  private:
    void open_day(std::chrono::sys_days day);
    void write_waiting();
    void retention_loop(std::stop_token stop);

    std::filesystem::path folder_;
    Clock clock_;
    mutable std::recursive_mutex mutex_;
    std::chrono::sys_days current_day_;
    std::ofstream file_;
    // Whole lines not yet written, oldest first.
    std::string waiting_;
    bool closed_ = false;
    std::stop_source stop_;
    // Last, so the thread starts only once everything it uses exists.
    std::jthread maintenance_thread_;
};

// Writes each record to the stream as lines "<priority>message", the syslog priority of
// its level first, as the system journal reads a service's output. Records that may
// wait stay in the stream's buffer until one that may not, or a flush.
class JournalHandler : public log::Handler {
  public:
    explicit JournalHandler(std::ostream& out) : out_(out) {}
    void emit(const log::Record& record) override;
    bool writes_stream() const override { return true; }
    void flush() override;

  private:
    std::mutex mutex_;
    std::ostream& out_;
};

// The syslog priority of a level: 7 debug, 6 information, 4 warning, 3 error, 2 critical.
int syslog_priority(log::Level level);

// Sets up the process-wide logger for the settings file's folder; safe to call any
// number of times. Where the standard output is the system journal, every record also
// goes there with its priority.
log::Logger& init_logging(const std::filesystem::path& user_config_file);

// Deletes "*.log" files of the folder last modified before now minus 90 days, except
// the active file. Errors on single files are ignored.
void cleanup_logs(const std::filesystem::path& folder,
                  std::optional<std::chrono::system_clock::time_point> now = std::nullopt,
                  const std::optional<std::filesystem::path>& active = std::nullopt);

}  // namespace tarvel::core
