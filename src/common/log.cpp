#include "common/log.hpp"

#include <algorithm>
#include <ctime>
#include <iostream>

namespace tarvel::log {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Debug:
            return "DEBUG";
        case Level::Info:
            return "INFO";
        case Level::Warning:
            return "WARNING";
        case Level::Error:
            return "ERROR";
        case Level::Critical:
            return "CRITICAL";
    }
    return "INFO";
}

std::string format_record(const Record& record) {
    using namespace std::chrono;
    const auto seconds = time_point_cast<std::chrono::seconds>(record.time);
    const auto millis = duration_cast<milliseconds>(record.time - seconds).count();
    const std::time_t t = system_clock::to_time_t(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    return fmt::format("{},{:03d} - {} - {}", stamp, millis, level_name(record.level),
                       record.message);
}

StreamHandler::StreamHandler(std::ostream& out) : out_(out) {}

void StreamHandler::emit(const Record& record) {
    std::lock_guard lock(mutex_);
    out_ << format_record(record) << '\n' << std::flush;
}

void Logger::set_level(Level level) {
    std::lock_guard lock(mutex_);
    level_ = level;
}

Level Logger::level() const {
    std::lock_guard lock(mutex_);
    return level_;
}

bool Logger::is_enabled_for(Level level) const {
    return static_cast<int>(level) >= static_cast<int>(this->level());
}

void Logger::add_handler(std::shared_ptr<Handler> handler) {
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
}

void Logger::remove_handler(const std::shared_ptr<Handler>& handler) {
    std::lock_guard lock(mutex_);
    std::erase(handlers_, handler);
}

std::vector<std::shared_ptr<Handler>> Logger::handlers() const {
    std::lock_guard lock(mutex_);
    return handlers_;
}

void Logger::log(Level level, std::string message) {
    if (!is_enabled_for(level)) {
        return;
    }
    const Record record{level, std::chrono::system_clock::now(), std::move(message)};
    for (const auto& handler : handlers()) {
        if (static_cast<int>(level) < static_cast<int>(handler->level())) {
            continue;
        }
        try {
            handler->emit(record);
        } catch (const std::exception& e) {
            std::cerr << "--- Logging error ---\n" << e.what() << '\n';
        }
    }
}

Logger& logger() {
    static Logger instance;
    return instance;
}

}  // namespace tarvel::log
