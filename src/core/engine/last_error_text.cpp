#include "core/engine/last_error_text.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tarvel::core {

std::string unreachable_text(const std::optional<std::string>& failure_kind) {
    if (failure_kind == "SSLError") {
        return "The archive server's certificate cannot be verified (SSLError); uploads are "
               "paused. Check the certificate of the server in upload_url and the trust store of "
               "this machine.";
    }
    if (failure_kind) {
        return fmt::format(
            "The archive server cannot be reached ({}); uploads are paused. "
            "Check the network connection and upload_url.",
            *failure_kind);
    }
    return "The archive server does not answer; uploads are paused until it does. Check "
           "upload_url if this lasts.";
}

std::string joined_problems(const std::vector<std::string>& texts) {
    std::vector<std::string> distinct;
    for (const auto& text : texts) {
        if (std::find(distinct.begin(), distinct.end(), text) == distinct.end()) {
            distinct.push_back(text);
        }
    }
    if (distinct.size() <= LAST_ERROR_TEXTS) {
        return fmt::format("{}", fmt::join(distinct, "; "));
    }
    return fmt::format("{}; and {} more",
                       fmt::join(distinct.begin(), distinct.begin() + LAST_ERROR_TEXTS, "; "),
                       distinct.size() - LAST_ERROR_TEXTS);
}

}  // namespace tarvel::core
