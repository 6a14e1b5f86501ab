#pragma once
// What tests read back through the control endpoint: requests per endpoint, the last
// request headers of each endpoint and every file an upload received. Thread-safe.
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "endpoint.hpp"
#include "upload_receiver.hpp"

namespace tarvel::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

class RequestRecord {
  public:
    // Counts the request and keeps its headers; an Authorization value is kept only as
    // its scheme ("Bearer <redacted>"), so the record never holds a token.
    void note(Endpoint endpoint, const Headers& headers);
    void note_uploads(const std::vector<ReceivedFile>& files);
    void reset();

    // {"requests": {<endpoint>: count, ...}, "last_headers": {<endpoint>: {name: value}},
    //  "uploads": [{"index", "name", "folder", "type", "content_type", "size",
    //               "success", "error"}, ...]}
    nlohmann::ordered_json to_json() const;

  private:
    mutable std::mutex mutex_;
    std::map<Endpoint, int> counts_;
    std::map<Endpoint, nlohmann::ordered_json> last_headers_;
    nlohmann::ordered_json uploads_ = nlohmann::ordered_json::array();
};

}  // namespace tarvel::standin
