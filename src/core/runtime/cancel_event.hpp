#pragma once
// A flag that one thread raises and others test between steps of a long job (an
// upload, an import), and that the uploader also asks while a request is in flight.
// Setting it interrupts nothing by itself; the job honours it at its next check.
#include <atomic>

namespace tarvel::core {

class CancelEvent {
  public:
    void set() { flag_.store(true); }
    void clear() { flag_.store(false); }
    bool is_set() const { return flag_.load(); }

  private:
    std::atomic<bool> flag_{false};
};

}  // namespace tarvel::core
