#pragma once
// What the process-wide logger writes while a test runs, for the test to check.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace tarvel::test {

// Keeps every record the process-wide logger writes while it lives, down to DEBUG; at
// its end the logger has its old level back and no longer writes to it.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<log::Record> records() const;
    std::vector<std::string> messages() const;
    std::vector<std::string> messages(log::Level level) const;

    // Records at the level whose message is exactly the text.
    int count(log::Level level, std::string_view text) const;
    bool has(log::Level level, std::string_view text) const;
    bool has_prefix(log::Level level, std::string_view prefix) const;
    // Whether the text stands anywhere in any record, whatever its level: for showing
    // that a secret never reaches the log.
    bool mentions(std::string_view text) const;

    // Runs the hook on each record once it is kept, in the thread that writes it, so a
    // test can act at the moment a line is logged.
    void on_record(std::function<void(const log::Record&)> hook);

  private:
    class Handler;
    std::shared_ptr<Handler> handler_;
    log::Level old_level_;
};

}  // namespace tarvel::test
