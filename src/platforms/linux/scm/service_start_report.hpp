#pragma once
// The supervisor's answer to the process that started it, so that a start request
// fails with the real reason (disabled, already running, logon failure, no such
// program) instead of a timeout: "OK", or the Windows error code and the text.
#include <chrono>
#include <string_view>

#include "platforms/linux/unique_fd.hpp"

namespace tarvel::platform {

inline constexpr std::string_view SUPERVISOR_REPORT_FD_ENV = "TARVEL_SUPERVISOR_REPORT_FD";
// The descriptor number the starter hands the answer pipe down on.
inline constexpr int SUPERVISOR_REPORT_FD = 3;

// The supervisor's side. Answers at most once; a supervisor started by hand (no
// descriptor in the environment) answers nobody.
class StartReport {
  public:
    // Takes the descriptor and removes its variable, so the service does not inherit it.
    static StartReport from_environment();

    void succeeded();
    // Code 0 when the failure has no Windows code.
    void failed(int code, std::string_view message);

  private:
    explicit StartReport(UniqueFd fd) : fd_(std::move(fd)) {}
    void answer(std::string_view line);
    UniqueFd fd_;
};

// The starter's side: waits for the answer and throws the failure it reports,
// ServiceError WinError::ServiceRequestTimeout when none comes in time.
void await_start_report(const UniqueFd& fd, std::chrono::milliseconds timeout);

}  // namespace tarvel::platform
