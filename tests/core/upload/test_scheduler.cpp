/*
 * Checks when a job falls due, how it is planned again and what happens when a job changes the
 * list, all against a simulated clock. The fixture gives the scheduler a callback that reads
 * `now`, so a test moves time by changing that field and then calls run_pending, which returns how
 * many jobs it ran. Jobs share that clock and the `runs` log, so a job that advances `now` stands
 * for one that takes long.
 */
#include "core/upload/scheduler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace tarvel::core {
namespace {
using namespace std::chrono_literals;
using std::chrono::system_clock;

class SchedulerTest : public testing::Test {
  protected:
    system_clock::time_point start = system_clock::from_time_t(1715688000);
    system_clock::time_point now = start;
    // The callback reads `now` at the moment of each call. Members are initialised in declaration
    // order, so `now` must stay declared above the scheduler.
    Scheduler scheduler{[this] { return now; }};
    std::vector<std::string> runs;

    Scheduler::Job record(const std::string& name) {
        return [this, name] { runs.push_back(name); };
    }
};

TEST_F(SchedulerTest, JobIsFirstDueOneIntervalAfterRegistration) {
    struct Case {
        std::chrono::minutes interval;
        system_clock::duration elapsed;
        bool runs;
    };
    const Case cases[] = {
        {5min, 4min + 59s, false},
        {5min, 5min, true},
        {5min, 7min, true},
        {24h, 23h + 59min, false},
        {std::chrono::days{1}, 24h, true},
    };
    for (const auto& c : cases) {
        // A fresh scheduler keeps jobs of earlier cases out of the count, and `now` goes back to
        // start before registration because the interval is measured from there.
        Scheduler fresh([this] { return now; });
        now = start;
        int ran = 0;
        fresh.every(c.interval, "job", [&] { ++ran; });
        now = start + c.elapsed;
        EXPECT_EQ(fresh.run_pending(), c.runs ? 1 : 0)
            << c.interval.count() << " min after " << (c.elapsed / 1s) << " s";
        EXPECT_EQ(ran, c.runs ? 1 : 0);
    }
}

TEST_F(SchedulerTest, NextRunCountsFromTheEndOfTheLastRun) {
    // The job takes three simulated minutes: it starts at minute 5, ends at minute 8 and is next
    // due at minute 13, so a poll at minute 12 runs nothing.
    scheduler.every(5min, "cycle", [this] { now += 3min; });
    now = start + 5min;
    ASSERT_EQ(scheduler.run_pending(), 1);
    EXPECT_EQ(scheduler.next_run("cycle"), start + 8min + 5min);
    now = start + 12min;
    EXPECT_EQ(scheduler.run_pending(), 0);
    now = start + 13min;
    EXPECT_EQ(scheduler.run_pending(), 1);
}

TEST_F(SchedulerTest, LateJobRunsOnceAndIsPlannedFromThen) {
    scheduler.every(1min, "upload", record("upload"));
    // Ten one-minute slots have passed by now, but missed slots are not made up: one run at 10:30,
    // and the next is planned for 11:30.
    now = start + 10min + 30s;
    EXPECT_EQ(scheduler.run_pending(), 1);
    EXPECT_EQ(scheduler.run_pending(), 0);
    EXPECT_EQ(runs.size(), 1u);
    EXPECT_EQ(scheduler.next_run("upload"), start + 11min + 30s);
}

TEST_F(SchedulerTest, DueJobsRunEarliestFirstAndALongRunDelaysTheOther) {
    scheduler.every(std::chrono::days{1}, "update", [this] { runs.push_back("update"); });
    scheduler.every(5min, "upload", [this] {
        runs.push_back("upload");
        now += 2h;
    });
    now = start + std::chrono::days{1} - 1min;
    // Only the upload job is due; while it runs the update check falls due.
    EXPECT_EQ(scheduler.run_pending(), 1);
    // The update fell due during the previous call but was not part of it, so it has to wait for
    // this poll.
    EXPECT_EQ(scheduler.run_pending(), 1);
    EXPECT_EQ(runs, (std::vector<std::string>{"upload", "update"}));

    // Upload was planned for day 1 at 2:04 and update for day 2 at 1:59. Both are overdue now, and
    // upload goes first by due time although it was registered second.
    now += std::chrono::days{2};
    runs.clear();
    EXPECT_EQ(scheduler.run_pending(), 2);
    EXPECT_EQ(runs, (std::vector<std::string>{"upload", "update"}));
}

TEST_F(SchedulerTest, ClearRemovesEveryJob) {
    scheduler.every(1min, "upload", record("upload"));
    scheduler.every(std::chrono::days{1}, "update", record("update"));
    scheduler.clear();
    EXPECT_TRUE(scheduler.jobs().empty());
    now += std::chrono::days{3};
    EXPECT_EQ(scheduler.run_pending(), 0);
    EXPECT_TRUE(runs.empty());
}

TEST_F(SchedulerTest, JobThatReplacesTheListDuringItsRunKeepsTheNewPlan) {
    // As a timer reset from inside a due job does: clear, register again from now.
    scheduler.every(5min, "upload", [this] {
        runs.push_back("upload");
        // This removes the entry of the job that is still running, so the scheduler must keep the
        // callable alive until it returns. It also drops "other", which was due in the same poll
        // and therefore never runs.
        scheduler.clear();
        now += 1min;
        scheduler.every(5min, "upload", record("upload again"));
        now += 1min;
    });
    scheduler.every(5min, "other", record("other"));
    now = start + 5min;
    EXPECT_EQ(scheduler.run_pending(), 1);
    EXPECT_EQ(runs, (std::vector<std::string>{"upload"}));
    ASSERT_EQ(scheduler.jobs().size(), 1u);
    // The new entry was registered at minute 6 and the old run ended at minute 7. Minute 11 shows
    // that finishing the old run does not replan the new entry of the same name.
    EXPECT_EQ(scheduler.next_run("upload"), start + 6min + 5min);
    EXPECT_EQ(scheduler.next_run("other"), std::nullopt);
}

TEST_F(SchedulerTest, FailingJobIsPlannedAgainAndItsErrorReachesThePoller) {
    scheduler.every(5min, "failing", [] { throw std::runtime_error("boom"); });
    now = start + 5min;
    EXPECT_THROW(scheduler.run_pending(), std::runtime_error);
    // The error leaves run_pending only after the job has its next time, so the following poll
    // does not repeat the failure at once.
    EXPECT_EQ(scheduler.next_run("failing"), start + 10min);
    EXPECT_EQ(scheduler.run_pending(), 0);
}

TEST_F(SchedulerTest, IntervalBelowOneMinuteIsRefused) {
    for (const auto interval : {0min, -5min}) {
        EXPECT_THROW(scheduler.every(interval, "job", record("job")), ValueError);
    }
    EXPECT_TRUE(scheduler.jobs().empty());
}

TEST_F(SchedulerTest, JobsAreListedInRegistrationOrder) {
    scheduler.every(std::chrono::days{1}, "update", record("update"));
    scheduler.every(5min, "upload", record("upload"));
    const auto jobs = scheduler.jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].name, "update");
    EXPECT_EQ(jobs[0].interval, std::chrono::days{1});
    EXPECT_EQ(jobs[0].next_run, start + 24h);
    EXPECT_EQ(jobs[1].name, "upload");
    EXPECT_EQ(jobs[1].next_run, start + 5min);
}

}  // namespace
}  // namespace tarvel::core
