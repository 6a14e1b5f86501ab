/*
 * Keeps request counts, last headers and received uploads under one mutex and turns them into a
 * single JSON snapshot. note and note_uploads feed it separately, so an upload request shows up in
 * both only when both are called. reset empties all three together, and to_json copies them under
 * the same lock, so a reader cannot see a half-finished reset.
 */
#include "request_record.hpp"

#include <strings.h>

namespace tarvel::standin {
namespace {

using json = nlohmann::ordered_json;

std::string redacted_authorization(const std::string& value) {
    const auto blank = value.find(' ');
    // "Bearer abc" becomes "Bearer <redacted>". Without a blank the whole value is hidden, since
    // it may itself be the token.
    return blank == std::string::npos ? "<redacted>" : value.substr(0, blank) + " <redacted>";
}

template <class T>
json optional_text(const std::optional<T>& value) {
    return value ? json(*value) : json(nullptr);
}

}  // namespace

void RequestRecord::note(Endpoint endpoint, const Headers& headers) {
    json kept = json::object();
    for (const auto& [name, value] : headers) {
        // HTTP header names ignore case, hence strcasecmp; the key keeps the spelling sent. When
        // the same spelling repeats, the later value replaces the earlier one.
        kept[name] =
            strcasecmp(name.c_str(), "Authorization") == 0 ? redacted_authorization(value) : value;
    }
    std::lock_guard lock(mutex_);
    ++counts_[endpoint];
    last_headers_[endpoint] = std::move(kept);
}

void RequestRecord::note_uploads(const std::vector<ReceivedFile>& files) {
    std::lock_guard lock(mutex_);
    for (const auto& file : files) {
        uploads_.push_back(json{{"index", file.index},
                                {"name", file.name},
                                {"folder", optional_text(file.folder)},
                                {"type", optional_text(file.type)},
                                {"content_type", file.content_type},
                                {"size", file.size},
                                {"success", file.success},
                                {"error", optional_text(file.error)}});
    }
}

void RequestRecord::reset() {
    std::lock_guard lock(mutex_);
    counts_.clear();
    last_headers_.clear();
    uploads_ = json::array();
}

json RequestRecord::to_json() const {
    std::lock_guard lock(mutex_);
    json requests = json::object();
    json headers = json::object();
    for (const Endpoint endpoint : ALL_ENDPOINTS) {
        const std::string name(endpoint_name(endpoint));
        const auto count = counts_.find(endpoint);
        // An endpoint without requests reports 0 here but gets no entry under last_headers.
        requests[name] = count == counts_.end() ? 0 : count->second;
        if (const auto last = last_headers_.find(endpoint); last != last_headers_.end()) {
            headers[name] = last->second;
        }
    }
    return json{{"requests", requests}, {"last_headers", headers}, {"uploads", uploads_}};
}

}  // namespace tarvel::standin
