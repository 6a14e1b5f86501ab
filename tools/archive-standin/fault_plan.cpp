#include "fault_plan.hpp"

#include <fmt/format.h>

#include "common/error.hpp"

namespace tarvel::standin {
namespace {

using json = nlohmann::ordered_json;

// The member must exist; callers test with contains first.
const json& object_member(const json& request, const char* name) {
    const json& value = request.at(name);
    if (!value.is_object()) {
        throw ValueError(fmt::format("\"{}\" must be an object", name));
    }
    return value;
}

Endpoint endpoint_key(const std::string& name) {
    const auto endpoint = endpoint_from_name(name);
    if (!endpoint) {
        throw ValueError("Unknown endpoint: " + name);
    }
    return *endpoint;
}

// Fractions such as 200.5 are refused, because the value must be a JSON integer.
int status_code(const json& value) {
    if (!value.is_number_integer() || value.get<int>() < 100 || value.get<int>() > 599) {
        throw ValueError("A scripted status must be a number from 100 to 599");
    }
    return value.get<int>();
}

Verdict answered(int status, json body) {
    Verdict verdict;
    verdict.action = Verdict::Action::ANSWER;
    verdict.status = status;
    verdict.body = std::move(body);
    return verdict;
}

json default_body(int status) {
    return json{{"message", fmt::format("Scripted status {}", status)}};
}

// A step is a status (200 serves the request as usual), "drop", or
// {"status": N, "body": ...} answered exactly so, 200 included.
Verdict script_step(const json& step) {
    if (step.is_string() && step.get<std::string>() == "drop") {
        Verdict verdict;
        verdict.action = Verdict::Action::DROP;
        return verdict;
    }
    if (step.is_number()) {
        const int status = status_code(step);
        // A bare 200 gives the default verdict, which serves the request normally. It is useful as
        // a filler: [200, 500] lets one request through and fails the next.
        if (status == 200) {
            return Verdict{};
        }
        return answered(status, default_body(status));
    }
    if (step.is_object() && step.contains("status")) {
        const int status = status_code(step.at("status"));
        // A body given as null is kept and sent as null; the default message is used only when the
        // member is absent.
        return answered(status, step.contains("body") ? step.at("body") : default_body(status));
    }
    throw ValueError("A script step must be a status, \"drop\" or {\"status\": N, \"body\": ...}");
}

std::chrono::milliseconds milliseconds(const json& value) {
    if (!value.is_number_integer() || value.get<long long>() < 0) {
        throw ValueError("A time must be a whole number of milliseconds, 0 or more");
    }
    return std::chrono::milliseconds(value.get<long long>());
}

std::map<Endpoint, std::chrono::milliseconds> times(const json& request, const char* name) {
    std::map<Endpoint, std::chrono::milliseconds> result;
    for (const auto& [key, value] : object_member(request, name).items()) {
        result[endpoint_key(key)] = milliseconds(value);
    }
    return result;
}

// Endpoints that are not named keep their times, and 0 removes one. With upload at 500, the
// changes upload 0 and token 100 leave only token at 100.
template <class Map>
void merge_times(Map& target, const Map& changes) {
    for (const auto& [endpoint, value] : changes) {
        if (value.count() == 0) {
            target.erase(endpoint);
        } else {
            target[endpoint] = value;
        }
    }
}

}  // namespace

struct FaultPlan::Changes {
    std::map<Endpoint, std::deque<Verdict>> scripts;
    std::map<Endpoint, std::chrono::milliseconds> delays;
    std::map<Endpoint, std::chrono::milliseconds> receive_delays;
    std::map<Endpoint, std::chrono::milliseconds> trickles;
    std::map<Endpoint, std::chrono::milliseconds> min_intervals;
    // An empty reason means that the refusal for this file name is to be removed.
    std::map<std::string, std::optional<std::string>> refusals;
    // The outer optional tells whether the request named the member; the inner one is empty when
    // it asked for no limit.
    std::optional<std::optional<std::size_t>> answer_limit;
};

void FaultPlan::apply(const json& request) {
    Changes changes;
    if (request.contains("script")) {
        for (const auto& [key, steps] : object_member(request, "script").items()) {
            if (!steps.is_array()) {
                throw ValueError("A script must be a list of steps");
            }
            auto& queue = changes.scripts[endpoint_key(key)];
            for (const auto& step : steps) {
                queue.push_back(script_step(step));
            }
        }
    }
    if (request.contains("delay_ms")) {
        changes.delays = times(request, "delay_ms");
    }
    if (request.contains("receive_delay_ms")) {
        changes.receive_delays = times(request, "receive_delay_ms");
    }
    if (request.contains("trickle_ms")) {
        changes.trickles = times(request, "trickle_ms");
    }
    if (request.contains("min_interval_ms")) {
        changes.min_intervals = times(request, "min_interval_ms");
    }
    if (request.contains("refuse")) {
        for (const auto& [name, reason] : object_member(request, "refuse").items()) {
            if (reason.is_null()) {
                changes.refusals[name] = std::nullopt;
            } else if (reason.is_string()) {
                changes.refusals[name] = reason.get<std::string>();
            } else {
                throw ValueError("A refusal reason must be a text or null");
            }
        }
    }
    if (request.contains("answer_limit")) {
        const json& limit = request.at("answer_limit");
        if (limit.is_null()) {
            changes.answer_limit.emplace(std::nullopt);
        } else if (limit.is_number_integer() && limit.get<long long>() >= 0) {
            changes.answer_limit.emplace(limit.get<std::size_t>());
        } else {
            throw ValueError("\"answer_limit\" must be a number of 0 or more, or null");
        }
    }

    std::lock_guard lock(mutex_);
    for (auto& [endpoint, queue] : changes.scripts) {
        scripts_[endpoint] = std::move(queue);
    }
    merge_times(delays_, changes.delays);
    merge_times(receive_delays_, changes.receive_delays);
    merge_times(trickles_, changes.trickles);
    merge_times(min_intervals_, changes.min_intervals);
    for (auto& [name, reason] : changes.refusals) {
        if (reason) {
            refusals_[name] = *reason;
        } else {
            refusals_.erase(name);
        }
    }
    if (changes.answer_limit) {
        answer_limit_ = *changes.answer_limit;
    }
}

Verdict FaultPlan::next(Endpoint endpoint, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    Verdict verdict;
    if (auto& queue = scripts_[endpoint]; !queue.empty()) {
        verdict = queue.front();
        queue.pop_front();
    } else if (const auto limit = min_intervals_.find(endpoint); limit != min_intervals_.end()) {
        const auto last = last_admitted_.find(endpoint);
        if (last != last_admitted_.end() && now - last->second < limit->second) {
            verdict = answered(429, json{{"message", "Too many requests"}});
        } else {
            last_admitted_[endpoint] = now;
        }
    }
    const auto time_of = [endpoint](const auto& times) {
        const auto found = times.find(endpoint);
        return found == times.end() ? std::chrono::milliseconds(0) : found->second;
    };
    verdict.delay = time_of(delays_);
    verdict.receive_delay = time_of(receive_delays_);
    verdict.trickle = time_of(trickles_);
    return verdict;
}

// The name must match exactly; nullopt means that the plan does not refuse the file.
std::optional<std::string> FaultPlan::refusal(const std::string& file_name) const {
    std::lock_guard lock(mutex_);
    const auto found = refusals_.find(file_name);
    if (found == refusals_.end()) {
        return std::nullopt;
    }
    return found->second;
}

// nullopt means no limit, which differs from 0, where no results are returned.
std::optional<std::size_t> FaultPlan::answer_limit() const {
    std::lock_guard lock(mutex_);
    return answer_limit_;
}

}  // namespace tarvel::standin
