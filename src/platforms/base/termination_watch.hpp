#pragma once
// The requests of the system and of a console user to end the process, turned into
// calls on a thread of the watch's own, where ordinary code may run.
#include <functional>
#include <memory>
#include <vector>

namespace tarvel::platform {

enum class TerminationSignal {
    // The service manager's stop request; the system's shutdown asks the same way.
    STOP,
    // Ctrl+C in a console.
    INTERRUPT,
};

// While the watch lives, each of its signals that reaches the process, on whatever
// thread, calls the handler once on the watch's thread instead of ending the process;
// afterwards the signals are handled as before. One watch at a time per process.
class TerminationWatch {
  public:
    using Handler = std::function<void(TerminationSignal)>;

    // Throws OSError when the signals cannot be taken over, also while another watch
    // lives.
    TerminationWatch(std::vector<TerminationSignal> signals, Handler handler);
    // Waits for a handler call that is under way.
    ~TerminationWatch();
    TerminationWatch(const TerminationWatch&) = delete;
    TerminationWatch& operator=(const TerminationWatch&) = delete;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace tarvel::platform
