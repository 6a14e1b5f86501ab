#pragma once
// Interval jobs polled by their owner's thread: each job is first due one interval
// after it was registered and then one interval after its last run ended, so a late
// poll runs a due job once instead of catching up on every missed interval.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "core/runtime/logging.hpp"

namespace tarvel::core {

class Scheduler {
  public:
    using Job = std::function<void()>;

    struct JobInfo {
        std::string name;
        std::chrono::minutes interval;
        std::chrono::system_clock::time_point next_run;
    };

    explicit Scheduler(Clock clock = std::chrono::system_clock::now);

    // Registers a job (days convert to minutes). Throws ValueError for an interval
    // below one minute.
    void every(std::chrono::minutes interval, std::string name, Job job);
    // Removes every job; a job running at the time finishes but is not planned again.
    void clear();
    // Runs the jobs due now, earliest first, one at a time in the calling thread;
    // returns how many ran. A job that throws is planned again like any other and its
    // error reaches the caller at once; the other due jobs run at the next poll. Only
    // one thread may poll.
    int run_pending();

    // The registered jobs in registration order.
    std::vector<JobInfo> jobs() const;
    std::optional<std::chrono::system_clock::time_point> next_run(std::string_view name) const;

  private:
    struct Entry {
        JobInfo info;
        Job job;
    };

    bool registered(const std::shared_ptr<Entry>& entry) const;
    void plan_next(const std::shared_ptr<Entry>& entry);

    Clock clock_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<Entry>> entries_;
};

}  // namespace tarvel::core
