/*
 * Gathers problem texts under one mutex until take() moves them out, which also turns this cycle's
 * refusals into those of the cycle before.
 */
#include "core/upload/problem_reports.hpp"

#include <utility>

#include "common/log.hpp"

namespace tarvel::core {

void ProblemReports::report(std::string text) {
    log::warning("{}", text);
    const std::lock_guard lock(mutex_);
    reports_.push_back(std::move(text));
}

void ProblemReports::report_refused(std::string text) {
    const std::lock_guard lock(mutex_);
    // The same text refused in cycles 1, 2 and 4 logs error, warning, error: cycle 3 left the set
    // empty.
    if (refused_before_.contains(text) || refused_.contains(text)) {
        log::warning("{}", text);
    } else {
        log::error("{}", text);
    }
    refused_.insert(text);
    reports_.push_back(std::move(text));
}

std::vector<std::string> ProblemReports::take() {
    const std::lock_guard lock(mutex_);
    refused_before_ = std::exchange(refused_, {});
    return std::exchange(reports_, {});
}

}  // namespace tarvel::core
