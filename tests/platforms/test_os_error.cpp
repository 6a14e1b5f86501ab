/*
 * Checks that retry_interrupted repeats a call ended by a signal and hands back other failures at
 * once. The first test blocks the main thread in a pipe read while a second thread sends it three
 * signals and then one byte. The two threads keep in step through the handler's counter and the
 * reader's state in /proc.
 */
#include "platforms/linux/os_error.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {
namespace {

// Raised in the signal handler and read by the writer thread, hence atomic.
std::atomic<int> interruptions{0};

void count_interruption(int) {
    interruptions.fetch_add(1);
}

// True while the thread sleeps in a system call ("S" in its stat line).
bool is_asleep(pid_t thread) {
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The name in brackets may itself hold spaces or brackets, so the last one counts: in "12 (a
    // b) S 1" it is at index 7 and the state at 9.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// A handler installed without SA_RESTART, so that a signal ends a blocked read with EINTR.
class InterruptingSignal {
  public:
    InterruptingSignal() {
        struct sigaction action {};
        action.sa_handler = count_interruption;
        ::sigemptyset(&action.sa_mask);
        ::sigaction(SIGUSR1, &action, &previous_);
    }
    ~InterruptingSignal() { ::sigaction(SIGUSR1, &previous_, nullptr); }
    InterruptingSignal(const InterruptingSignal&) = delete;
    InterruptingSignal& operator=(const InterruptingSignal&) = delete;

  private:
    // Keeps the earlier action for the destructor to put back.
    struct sigaction previous_ {};
};

TEST(RetryInterruptedTest, ABlockedReadThatSignalsInterruptGetsTheDataThatComesAfterThem) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    const UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);
    // Installed before the writer starts, as an unhandled SIGUSR1 would end the process.
    const InterruptingSignal signal;
    interruptions = 0;
    const pid_t reader = static_cast<pid_t>(::syscall(SYS_gettid));
    const pthread_t reader_thread = ::pthread_self();

    std::thread writer([&] {
        for (int sent = 0; sent < 3; ++sent) {
            while (!is_asleep(reader) || interruptions.load() != sent) {
                std::this_thread::yield();
            }
            ::pthread_kill(reader_thread, SIGUSR1);
            // Waits for the handler to run, so that signals cannot merge into one while pending.
            while (interruptions.load() == sent) {
                std::this_thread::yield();
            }
        }
        // Sends the byte only after the read has blocked again following the third signal.
        while (!is_asleep(reader)) {
            std::this_thread::yield();
        }
        ASSERT_EQ(::write(write_end.get(), "x", 1), 1);
    });
    char got = 0;
    const ssize_t count = retry_interrupted([&] { return ::read(read_end.get(), &got, 1); });
    writer.join();

    EXPECT_EQ(count, 1);
    EXPECT_EQ(got, 'x');
    EXPECT_EQ(interruptions.load(), 3);
}

TEST(RetryInterruptedTest, AFailureOtherThanAnInterruptionIsReturnedWithItsErrno) {
    char byte = 0;
    int calls = 0;
    const ssize_t count = retry_interrupted([&] {
        ++calls;
        return ::read(-1, &byte, 1);
    });
    EXPECT_EQ(count, -1);
    EXPECT_EQ(errno, EBADF);
    // One call shows that EBADF was not retried.
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tarvel::platform
