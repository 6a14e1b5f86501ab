#include "core/runtime/logging.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <iostream>
#include <string>
#include <utility>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "core/runtime/data_layout.hpp"
#include "platforms/base/process.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// Records that may wait are written once this much text waits, so a long batch holds
// little memory and a crash loses little of it.
constexpr std::size_t MAX_WAITING_BYTES = 64 * 1024;

std::chrono::sys_days utc_day(system_clock::time_point time) {
    return std::chrono::floor<std::chrono::days>(time);
}

// Padded with zeros so that names sort by date: 5 March 2025 gives "tarvel-2025-03-05.log".
// cleanup_logs() finds the files by the ".log" ending.
fs::path day_file(const fs::path& folder, std::chrono::sys_days day) {
    const std::chrono::year_month_day date{day};
    return folder / fmt::format("tarvel-{:04d}-{:02d}-{:02d}.log", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()),
                                static_cast<unsigned>(date.day()));
}

// Two error codes, because a successful second call would clear the error of the first. A path
// that cannot be resolved counts as a different folder.
bool same_folder(const fs::path& a, const fs::path& b) {
    std::error_code ec_a;
    std::error_code ec_b;
    const fs::path resolved_a = fs::weakly_canonical(a, ec_a);
    const fs::path resolved_b = fs::weakly_canonical(b, ec_b);
    return !ec_a && !ec_b && resolved_a == resolved_b;
}

// Compares the files themselves, so a relative and an absolute path to one file match. An error
// counts as "not the same".
bool is_same_file(const fs::path& path, const std::optional<fs::path>& other) {
    std::error_code ec;
    return other && fs::equivalent(path, *other, ec);
}

}  // namespace

DailyLogHandler::DailyLogHandler(const fs::path& folder, Clock clock)
    : folder_(fs::absolute(folder)), clock_(std::move(clock)) {
    open_day(utc_day(clock_()));
    // Run once here because the thread waits a full interval before its first pass.
    maintain();
    // The loop watches stop_, not the thread's own stop token, so only close() can end it; the
    // destructor must therefore call close() before the members go.
    maintenance_thread_ = std::jthread([this] { retention_loop(stop_.get_token()); });
}

DailyLogHandler::~DailyLogHandler() {
    close();
}

void DailyLogHandler::open_day(std::chrono::sys_days day) {
    const fs::path path = day_file(folder_, day);
    // Opened before the old file is let go, so a failure keeps the handler writing.
    std::ofstream next(path, std::ios::out | std::ios::app | std::ios::binary);
    if (!next) {
        throw OSError(fmt::format("Cannot open the log file {}", path_text(path)));
    }
    if (file_.is_open()) {
        // What waits was logged before the switch, so it belongs to the old day.
        file_ << std::exchange(waiting_, {});
        file_.flush();
        file_.close();
    }
    file_ = std::move(next);
    current_day_ = day;
}

void DailyLogHandler::maintain(std::optional<system_clock::time_point> now) {
    // The mutex is recursive because emit() calls this while already holding it.
    std::lock_guard lock(mutex_);
    if (closed_ || stop_.stop_requested()) {
        return;
    }
    const system_clock::time_point at = now.value_or(clock_());
    // Any difference switches the file, so a clock set back over midnight returns to the earlier
    // day's file.
    if (const auto day = utc_day(at); day != current_day_) {
        open_day(day);
    }
    cleanup_logs(folder_, at, day_file(folder_, current_day_));
}

void DailyLogHandler::emit(const log::Record& record) {
    std::lock_guard lock(mutex_);
    if (closed_) {
        return;
    }
    if (utc_day(clock_()) != current_day_) {
        maintain();
    }
    waiting_ += log::format_record(record, platform::to_local);
    waiting_ += '\n';
    // Tested after the record is added, so it leaves together with the lines before it and the
    // order holds: three waiting lines and one that may not wait go out as one write of four.
    if (!record.may_wait || waiting_.size() >= MAX_WAITING_BYTES) {
        write_waiting();
    }
}

void DailyLogHandler::flush() {
    std::lock_guard lock(mutex_);
    if (!closed_ && !waiting_.empty()) {
        write_waiting();
    }
}

// In one piece: the service supervisor appends its records to the same file, and a
// line split across two writes could have one of them in its middle.
void DailyLogHandler::write_waiting() {
    file_.write(waiting_.data(), static_cast<std::streamsize>(waiting_.size()));
    file_.flush();
    waiting_.clear();
    if (!file_) {
        file_.clear();
        throw OSError(fmt::format("Cannot write the log file {}",
                                  path_text(day_file(folder_, current_day_))));
    }
}

void DailyLogHandler::close() {
    // Requested before the lock is taken, so the waiting loop wakes and a maintain() call still
    // queued for the lock returns without work.
    stop_.request_stop();
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            closed_ = true;
            file_ << std::exchange(waiting_, {});
            file_.close();
        }
    }
    // Joined only after the lock is released, since the thread may need mutex_ to finish its pass.
    // A thread cannot join itself, hence the comparison of ids; a second close() finds nothing to
    // join.
    if (maintenance_thread_.joinable() &&
        maintenance_thread_.get_id() != std::this_thread::get_id()) {
        maintenance_thread_.join();
    }
}

void DailyLogHandler::retention_loop(std::stop_token stop) {
    std::mutex wait_mutex;
    std::condition_variable_any wake;
    while (true) {
        {
            std::unique_lock lock(wait_mutex);
            // The predicate is always false, so a spurious wake-up goes back to waiting; only the
            // timeout or a stop request ends the wait.
            wake.wait_for(lock, stop, LOG_MAINTENANCE_INTERVAL, [] { return false; });
        }
        if (stop.stop_requested()) {
            return;
        }
        try {
            maintain();
        } catch (const std::exception&) {
            // A full disk or a vanished folder must not end the service; the next
            // pass tries again.
        }
    }
}

void cleanup_logs(const fs::path& folder, std::optional<system_clock::time_point> now,
                  const std::optional<fs::path>& active) {
    const auto cutoff = now.value_or(system_clock::now()) - std::chrono::days(LOG_RETENTION_DAYS);
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        return;
    }
    for (const auto& entry : it) {
        const fs::path& path = entry.path();
        if (!path_text(path.filename()).ends_with(".log") || !entry.is_regular_file(ec) ||
            is_same_file(path, active)) {
            continue;
        }
        const auto modified = fs::last_write_time(path, ec);
        if (ec) {
            continue;
        }
        if (std::chrono::file_clock::to_sys(modified) < cutoff) {
            fs::remove(path, ec);
        }
    }
}

int syslog_priority(log::Level level) {
    switch (level) {
        case log::Level::Debug:
            return 7;
        case log::Level::Info:
            return 6;
        case log::Level::Warning:
            return 4;
        case log::Level::Error:
            return 3;
        case log::Level::Critical:
            return 2;
    }
    return 6;
}

void JournalHandler::emit(const log::Record& record) {
    const std::string prefix = fmt::format("<{}>", syslog_priority(record.level));
    std::string lines = prefix;
    for (const char c : record.message) {
        lines += c;
        if (c == '\n') {
            lines += prefix;
        }
    }
    lines += '\n';
    std::lock_guard lock(mutex_);
    out_ << lines;
    if (!record.may_wait) {
        out_.flush();
    }
}

void JournalHandler::flush() {
    std::lock_guard lock(mutex_);
    out_.flush();
}

namespace {

void add_journal_once(log::Logger& logger) {
    if (!platform::standard_output_is_journal()) {
        return;
    }
    for (const auto& handler : logger.handlers()) {
        if (std::dynamic_pointer_cast<JournalHandler>(handler)) {
            return;
        }
    }
    logger.add_handler(std::make_shared<JournalHandler>(std::cout));
}

}  // namespace

log::Logger& init_logging(const fs::path& user_config_file) {
    // Serialises concurrent set-ups, which would otherwise both add a file handler.
    static std::mutex setup_mutex;
    std::lock_guard lock(setup_mutex);
    log::Logger& logger = log::logger();

    fs::path folder = user_config_file.parent_path() / LOG_DIR_NAME;
    std::error_code ec;
    fs::create_directory(folder, ec);
    if (ec) {
        folder = fs::current_path();
    }
    cleanup_logs(folder);

    for (const auto& handler : logger.handlers()) {
        const auto daily = std::dynamic_pointer_cast<DailyLogHandler>(handler);
        if (daily && same_folder(daily->folder(), folder)) {
            return logger;
        }
    }
    try {
        logger.add_handler(std::make_shared<DailyLogHandler>(folder));
    } catch (const std::exception&) {
        // The process still logs, to the console below.
    }
    add_journal_once(logger);
    bool has_stream = false;
    for (const auto& handler : logger.handlers()) {
        has_stream = has_stream || handler->writes_stream();
    }
    if (!has_stream) {
        logger.add_handler(std::make_shared<log::StreamHandler>(std::cerr, platform::to_local));
    }
    logger.set_level(log::Level::Info);
    log::info("Logging initialized");
    return logger;
}

}  // namespace tarvel::core
