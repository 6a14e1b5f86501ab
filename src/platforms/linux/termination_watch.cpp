#include "platforms/base/termination_watch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "platforms/linux/os_error.hpp"
#include "platforms/linux/scm/service_process.hpp"

namespace tarvel::platform {

namespace {

// The write end of the live watch's pipe; the handler may only use what is
// async-signal-safe, so the signal number travels through the pipe.
std::atomic<int> signal_pipe{-1};

// No signal has the number 0, so this byte cannot be taken for a forwarded one.
constexpr unsigned char WAKE_TO_END = 0;

void forward_signal(int signal) {
    // The interrupted code may be about to read errno, which the write below can change.
    const int saved = errno;
    const int fd = signal_pipe.load();
    if (fd >= 0) {
        const auto byte = static_cast<unsigned char>(signal);
        // A full pipe drops this signal, but then earlier requests are still waiting to be read.
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = saved;
}

int signal_number(TerminationSignal signal) {
    return signal == TerminationSignal::STOP ? SIGTERM : SIGINT;
}

TerminationSignal termination_signal(int number) {
    return number == SIGTERM ? TerminationSignal::STOP : TerminationSignal::INTERRUPT;
}

}  // namespace

struct TerminationWatch::State {
    DescriptorPair pipe;
    std::vector<std::pair<int, struct sigaction>> previous;
    Handler handler;
    std::thread thread;

    void run() const {
        unsigned char byte = 0;
        while (true) {
            const ssize_t got =
                retry_interrupted([&] { return ::read(pipe.read.get(), &byte, 1); });
            if (got <= 0 || byte == WAKE_TO_END) {
                return;
            }
            try {
                handler(termination_signal(byte));
            } catch (const std::exception& e) {
                log::error("Handling a termination request failed: {}", e.what());
            }
        }
    }

    void restore() {
        for (const auto& [number, action] : previous) {
            ::sigaction(number, &action, nullptr);
        }
        previous.clear();
    }
};

TerminationWatch::TerminationWatch(std::vector<TerminationSignal> signals, Handler handler)
    : state_(std::make_unique<State>()) {
    state_->pipe = make_pipe();
    state_->handler = std::move(handler);
    // A burst of signals must never block the thread that receives them.
    ::fcntl(state_->pipe.write.get(), F_SETFL, O_NONBLOCK);
    // The pipe is published before any signal action is installed, so the first signal already
    // finds it.
    int expected = -1;
    if (!signal_pipe.compare_exchange_strong(expected, state_->pipe.write.get())) {
        throw OSError("Another termination watch is active in this process");
    }
    struct sigaction action {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls go on as if nothing had happened.
    action.sa_flags = SA_RESTART;
    for (const TerminationSignal signal : signals) {
        struct sigaction old {};
        if (::sigaction(signal_number(signal), &action, &old) != 0) {
            // Saved because restore() makes system calls of its own. The destructor does not run
            // for a constructor that throws, so the undoing happens here.
            const int error = errno;
            state_->restore();
            signal_pipe.store(-1);
            throw_os_error(error, "sigaction", "termination signals");
        }
        state_->previous.emplace_back(signal_number(signal), old);
    }
    // Signals that arrived before this point are waiting in the pipe.
    state_->thread = std::thread([state = state_.get()] { state->run(); });
}

TerminationWatch::~TerminationWatch() {
    state_->restore();
    signal_pipe.store(-1);
    const unsigned char wake = WAKE_TO_END;
    retry_interrupted([&] { return ::write(state_->pipe.write.get(), &wake, 1); });
    state_->thread.join();
}

}  // namespace tarvel::platform
