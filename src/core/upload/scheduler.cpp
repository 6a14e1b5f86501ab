/*
 * Holds interval jobs in a shared list and runs the due ones in the polling thread. The mutex
 * guards the list but is released while a job runs, so a job can register, clear or query jobs
 * without deadlock. run_pending works on shared pointers, which keep an entry alive even if it is
 * cleared during its own run.
 */
#include "core/upload/scheduler.hpp"

#include <algorithm>
#include <utility>

#include "common/error.hpp"

namespace tarvel::core {

Scheduler::Scheduler(Clock clock) : clock_(std::move(clock)) {}

void Scheduler::every(std::chrono::minutes interval, std::string name, Job job) {
    if (interval < std::chrono::minutes{1}) {
        throw ValueError("A scheduled job needs an interval of at least one minute");
    }
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    entries_.push_back(std::make_shared<Entry>(
        Entry{JobInfo{std::move(name), interval, now + interval}, std::move(job)}));
}

void Scheduler::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

int Scheduler::run_pending() {
    std::vector<std::shared_ptr<Entry>> due;
    {
        const auto now = clock_();
        std::lock_guard lock(mutex_);
        std::copy_if(entries_.begin(), entries_.end(), std::back_inserter(due),
                     [&](const auto& entry) { return entry->info.next_run <= now; });
    }
    // Equal due times keep registration order. The sort reads next_run without the lock because
    // only plan_next changes it, on this same thread.
    std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) {
        return a->info.next_run < b->info.next_run;
    });
    int ran = 0;
    for (const auto& entry : due) {
        // An earlier job of this poll may have cleared the list.
        if (!registered(entry)) {
            continue;
        }
        try {
            entry->job();
        } catch (...) {
            // Without this the failed job would stay due and, as the earliest, run first again at
            // the next poll.
            plan_next(entry);
            throw;
        }
        plan_next(entry);
        ++ran;
    }
    return ran;
}

bool Scheduler::registered(const std::shared_ptr<Entry>& entry) const {
    std::lock_guard lock(mutex_);
    return std::find(entries_.begin(), entries_.end(), entry) != entries_.end();
}

void Scheduler::plan_next(const std::shared_ptr<Entry>& entry) {
    // Read after the job: a 10-minute job that runs from 12:00 to 12:03 is next due at 12:13.
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    if (std::find(entries_.begin(), entries_.end(), entry) != entries_.end()) {
        entry->info.next_run = now + entry->info.interval;
    }
}

std::vector<Scheduler::JobInfo> Scheduler::jobs() const {
    std::lock_guard lock(mutex_);
    std::vector<JobInfo> infos;
    for (const auto& entry : entries_) {
        infos.push_back(entry->info);
    }
    return infos;
}

std::optional<std::chrono::system_clock::time_point> Scheduler::next_run(
    std::string_view name) const {
    std::lock_guard lock(mutex_);
    // Names need not be unique; the earliest registration answers.
    for (const auto& entry : entries_) {
        if (entry->info.name == name) {
            return entry->info.next_run;
        }
    }
    return std::nullopt;
}

}  // namespace tarvel::core
