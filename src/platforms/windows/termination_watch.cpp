#include "platforms/base/termination_watch.hpp"

#include <windows.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "platforms/windows/termination_requests.hpp"

namespace tarvel::platform {

namespace {

// The signals that the live watch has taken and not yet handed to its handler.
class SignalQueue {
  public:
    explicit SignalQueue(std::vector<TerminationSignal> signals) : signals_(std::move(signals)) {}

    bool takes(TerminationSignal signal) const {
        return std::find(signals_.begin(), signals_.end(), signal) != signals_.end();
    }

    void push(TerminationSignal signal) {
        const std::lock_guard lock(mutex_);
        pending_.push_back(signal);
        changed_.notify_all();
    }

    // Hands every signal to the handler, also those that came just before the end.
    void run(const TerminationWatch::Handler& handler) {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return ending_ || !pending_.empty(); });
            if (pending_.empty()) {
                return;
            }
            const TerminationSignal signal = pending_.front();
            pending_.pop_front();
            lock.unlock();
            try {
                handler(signal);
            } catch (const std::exception& e) {
                log::error("Handling a termination request failed: {}", e.what());
            }
            lock.lock();
        }
    }

    void end() {
        const std::lock_guard lock(mutex_);
        ending_ = true;
        changed_.notify_all();
    }

  private:
    const std::vector<TerminationSignal> signals_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<TerminationSignal> pending_;
    bool ending_ = false;
};

std::mutex live_mutex;
SignalQueue* live_queue = nullptr;

// Ctrl+C and Ctrl+Break interrupt; closing the console and the system's shutdown ask
// the process to stop. A user's sign-out is no request: services see every user's.
BOOL WINAPI on_console_event(DWORD event) {
    switch (event) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
            return deliver_termination(TerminationSignal::INTERRUPT) ? TRUE : FALSE;
        case CTRL_CLOSE_EVENT:
        case CTRL_SHUTDOWN_EVENT:
            return deliver_termination(TerminationSignal::STOP) ? TRUE : FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

bool deliver_termination(TerminationSignal signal) {
    const std::lock_guard lock(live_mutex);
    if (live_queue == nullptr || !live_queue->takes(signal)) {
        return false;
    }
    live_queue->push(signal);
    return true;
}

struct TerminationWatch::State {
    explicit State(std::vector<TerminationSignal> signals) : queue(std::move(signals)) {}
    SignalQueue queue;
    std::thread thread;
};

TerminationWatch::TerminationWatch(std::vector<TerminationSignal> signals, Handler handler)
    : state_(std::make_unique<State>(std::move(signals))) {
    {
        const std::lock_guard lock(live_mutex);
        if (live_queue != nullptr) {
            throw OSError("Another termination watch is active in this process");
        }
        if (!SetConsoleCtrlHandler(on_console_event, TRUE)) {
            throw OSError("[WinError " + std::to_string(GetLastError()) +
                          "] SetConsoleCtrlHandler failed");
        }
        live_queue = &state_->queue;
    }
    state_->thread =
        std::thread([this, handler = std::move(handler)] { state_->queue.run(handler); });
}

TerminationWatch::~TerminationWatch() {
    {
        const std::lock_guard lock(live_mutex);
        SetConsoleCtrlHandler(on_console_event, FALSE);
        live_queue = nullptr;
    }
    state_->queue.end();
    state_->thread.join();
}

}  // namespace tarvel::platform
