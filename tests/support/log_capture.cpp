/*
 * Registers a handler with the process-wide logger and answers questions about the records it has
 * gathered. A mutex guards the record list and the hook, so other threads may log while the test
 * reads. The queries work on a copy taken by records(), so a line logged during a query does not
 * change its result. The constructor notes the logger's level before lowering it, and the
 * destructor takes the handler out and puts that level back.
 */
#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace tarvel::test {

class LogCapture::Handler : public log::Handler {
  public:
    void emit(const log::Record& record) override {
        std::function<void(const log::Record&)> hook;
        {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
            // Copied so that it can be called after the lock is released, even if set_hook
            // replaces it meanwhile; the old hook may therefore still run once after the change.
            hook = hook_;
        }
        // Outside the lock: the hook may log, or read the records itself.
        if (hook) {
            hook(record);
        }
    }
    std::vector<log::Record> records() const {
        std::lock_guard lock(mutex_);
        return records_;
    }
    void set_hook(std::function<void(const log::Record&)> hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

  private:
    mutable std::mutex mutex_;
    std::vector<log::Record> records_;
    std::function<void(const log::Record&)> hook_;
};

LogCapture::LogCapture()
    : handler_(std::make_shared<Handler>()), old_level_(log::logger().level()) {
    log::logger().set_level(log::Level::Debug);
    log::logger().add_handler(handler_);
}

LogCapture::~LogCapture() {
    log::logger().remove_handler(handler_);
    log::logger().set_level(old_level_);
}

std::vector<log::Record> LogCapture::records() const {
    return handler_->records();
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> found;
    for (const auto& record : records()) {
        found.push_back(record.message);
    }
    return found;
}

std::vector<std::string> LogCapture::messages(log::Level level) const {
    std::vector<std::string> found;
    for (const auto& record : records()) {
        // An exact match: asking for one level leaves out the more severe ones too.
        if (record.level == level) {
            found.push_back(record.message);
        }
    }
    return found;
}

int LogCapture::count(log::Level level, std::string_view text) const {
    const auto all = records();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const log::Record& r) {
        return r.level == level && r.message == text;
    }));
}

bool LogCapture::has(log::Level level, std::string_view text) const {
    return count(level, text) > 0;
}

bool LogCapture::has_prefix(log::Level level, std::string_view prefix) const {
    const auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const log::Record& r) {
        return r.level == level && r.message.starts_with(prefix);
    });
}

bool LogCapture::mentions(std::string_view text) const {
    const auto all = records();
    return std::any_of(all.begin(), all.end(), [&](const log::Record& r) {
        // A match at the very start gives position 0, so the test is against npos.
        return r.message.find(text) != std::string::npos;
    });
}

void LogCapture::on_record(std::function<void(const log::Record&)> hook) {
    // Records kept before this call are not replayed to the hook; an empty function turns it off.
    handler_->set_hook(std::move(hook));
}

}  // namespace tarvel::test
