#pragma once
// The process-wide logging facility: one logger with levels and handlers. Handlers
// (daily files, the console, the error journal) are added by the roles that need them.
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/local_time.hpp"

namespace tarvel::log {

enum class Level { Debug = 10, Info = 20, Warning = 30, Error = 40, Critical = 50 };

std::string_view level_name(Level level);

struct Record {
    Level level = Level::Info;
    std::chrono::system_clock::time_point time;
    std::string message;
    // Below Warning and logged while a Batch was open: a handler may write it later,
    // together with others, at the latest when that batch ends.
    bool may_wait = false;
};

// "YYYY-MM-DD HH:MM:SS,mmm - LEVEL - message" in local time.
std::string format_record(const Record& record, ToLocalTime to_local);

class Handler {
  public:
    virtual ~Handler() = default;
    virtual void emit(const Record& record) = 0;
    // True for handlers that write records to a stream or file.
    virtual bool writes_stream() const { return false; }
    // Writes the records it keeps waiting.
    virtual void flush() {}
    virtual void close() {}

    void set_level(Level level) { level_ = level; }
    Level level() const { return level_; }

  private:
    Level level_ = Level::Debug;
};

// Writes formatted records to a stream (standard error by default).
class StreamHandler : public Handler {
  public:
    // Stamps records with the local time that to_local gives.
    StreamHandler(std::ostream& out, ToLocalTime to_local);
    void emit(const Record& record) override;
    bool writes_stream() const override { return true; }

  private:
    std::mutex mutex_;
    std::ostream& out_;
    ToLocalTime to_local_;
};

class Logger {
  public:
    void set_level(Level level);
    Level level() const;
    bool is_enabled_for(Level level) const;

    void add_handler(std::shared_ptr<Handler> handler);
    void remove_handler(const std::shared_ptr<Handler>& handler);
    std::vector<std::shared_ptr<Handler>> handlers() const;

    // Hands the record to every handler; a failing handler reports to standard error
    // and never reaches the code that logged.
    void log(Level level, std::string message);

    // See Batch.
    void begin_batch();
    void end_batch();

  private:
    mutable std::mutex mutex_;
    Level level_ = Level::Warning;
    std::vector<std::shared_ptr<Handler>> handlers_;
    int open_batches_ = 0;
};

// The process-wide logger.
Logger& logger();

// While one lives, the handlers may keep records below Warning and write them together:
// with the next record of a higher level, or when a batch ends. A run of thousands of
// information records then costs a few writes instead of one each, and a crash loses
// at most what waited.
class Batch {
  public:
    Batch() { logger().begin_batch(); }
    ~Batch() { logger().end_batch(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
};

template <class... Args>
void write(Level level, fmt::format_string<Args...> f, Args&&... args) {
    if (logger().is_enabled_for(level)) {
        logger().log(level, fmt::format(f, std::forward<Args>(args)...));
    }
}
template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Debug, f, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Info, f, std::forward<Args>(args)...);
}
template <class... Args>
void warning(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Warning, f, std::forward<Args>(args)...);
}
template <class... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
    write(Level::Error, f, std::forward<Args>(args)...);
}

}  // namespace tarvel::log
