/*
 * Passes log records to a changeable set of handlers and renders them as text lines. Logger::log
 * drops records below the logger's level, stamps the rest with the time and offers them to the
 * handlers whose own level admits them. The level, the handler list and the count of open batches
 * share one mutex, which is released before a handler runs. Each begin_batch needs a matching
 * end_batch, or later records stay marked as part of a batch.
 */
#include "common/log.hpp"

#include <algorithm>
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

std::string format_record(const Record& record, ToLocalTime to_local) {
    using namespace std::chrono;
    const LocalTime local = to_local(record.time);
    // The part of a second left after flooring, cut and not rounded: 12.345999 s gives 345.
    const auto millis = duration_cast<milliseconds>(local - floor<seconds>(local)).count();
    return fmt::format("{},{:03d} - {} - {}", format_timestamp(local), millis,
                       level_name(record.level), record.message);
}

StreamHandler::StreamHandler(std::ostream& out, ToLocalTime to_local)
    : out_(out), to_local_(to_local) {}

void StreamHandler::emit(const Record& record) {
    std::lock_guard lock(mutex_);
    out_ << format_record(record, to_local_) << '\n' << std::flush;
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
    Record record{level, std::chrono::system_clock::now(), std::move(message)};
    std::vector<std::shared_ptr<Handler>> targets;
    {
        std::lock_guard lock(mutex_);
        // While a batch is open, Debug and Info records are marked as able to wait; Warning and
        // above are not.
        record.may_wait = open_batches_ > 0 && level < Level::Warning;
        // A copy, so the list may change during delivery, and its shared_ptr keeps a removed
        // handler alive until its emit is over.
        targets = handlers_;
    }
    for (const auto& handler : targets) {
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

void Logger::begin_batch() {
    std::lock_guard lock(mutex_);
    ++open_batches_;
}

void Logger::end_batch() {
    {
        // The inner block releases the mutex before handlers() takes it again. The flush follows
        // every end_batch, even while other batches remain open.
        std::lock_guard lock(mutex_);
        --open_batches_;
    }
    for (const auto& handler : handlers()) {
        try {
            handler->flush();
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
