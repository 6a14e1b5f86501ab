#pragma once
// Problems with files that an administrator must act on, kept until taken so that the
// engine can publish them as its last error.
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tarvel::core {

class ProblemReports {
  public:
    // Logged as a warning and kept.
    void report(std::string text);
    // The same for a working folder refused as a link: at error level the first time in a
    // row of cycles, so that the error journal and the mail have it once, not every cycle.
    void report_refused(std::string text);
    // Also ends the cycle for report_refused.
    std::vector<std::string> take();

  private:
    std::mutex mutex_;
    std::vector<std::string> reports_;
    // The refusals of this cycle and of the cycle before.
    std::set<std::string> refused_;
    std::set<std::string> refused_before_;
};

}  // namespace tarvel::core
