#pragma once
// The faults a test asks the standin to show: scripted answers, delays, rate limits,
// refused files and short answer arrays. Thread-safe; every connection consults it.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "endpoint.hpp"

namespace tarvel::standin {

// What to do with one request.
struct Verdict {
    enum class Action { SERVE, ANSWER, DROP };
    Action action = Action::SERVE;
    int status = 200;                    // for ANSWER
    nlohmann::ordered_json body;         // for ANSWER; a string is sent as plain text
    std::chrono::milliseconds delay{0};  // waited before any answer (or the drop)
    // Waited before each piece of the request body is taken, which slows the sender.
    std::chrono::milliseconds receive_delay{0};
    // Waited before each byte of the answer's body; 0 sends it whole.
    std::chrono::milliseconds trickle{0};
};

class FaultPlan {
  public:
    using Clock = std::chrono::steady_clock;

    // Takes the members "script", "delay_ms", "receive_delay_ms", "trickle_ms",
    // "min_interval_ms", "refuse" and "answer_limit" of a control request (see the --help text);
    // other members are left to the caller. A member of the wrong shape raises ValueError and
    // nothing changes.
    void apply(const nlohmann::ordered_json& request);

    // Decides one request: the next scripted step when the endpoint has one, else a 429
    // when the previous admitted request is closer than the endpoint's minimum interval.
    Verdict next(Endpoint endpoint, Clock::time_point now);

    std::optional<std::string> refusal(const std::string& file_name) const;
    // Most entries an upload answer carries; absent means one per file.
    std::optional<std::size_t> answer_limit() const;

  private:
    struct Changes;

    mutable std::mutex mutex_;
    std::map<Endpoint, std::deque<Verdict>> scripts_;
    std::map<Endpoint, std::chrono::milliseconds> delays_;
    std::map<Endpoint, std::chrono::milliseconds> receive_delays_;
    std::map<Endpoint, std::chrono::milliseconds> trickles_;
    std::map<Endpoint, std::chrono::milliseconds> min_intervals_;
    std::map<Endpoint, Clock::time_point> last_admitted_;
    std::map<std::string, std::string> refusals_;
    std::optional<std::size_t> answer_limit_;
};

}  // namespace tarvel::standin
