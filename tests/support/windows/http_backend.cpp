#include "support/http_backend.hpp"

#include <cstdlib>
#include <stdexcept>

#include "common/path_text.hpp"
#include "net/http_client.hpp"

namespace tarvel::test {
namespace {

// An empty value counts as unset, so a missing setting fails at construction and not later in a
// request.
std::string environment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') {
        throw std::runtime_error(
            std::string(name) + " is not set: run the Windows tests through scripts/check-windows");
    }
    return value;
}

}  // namespace

struct HttpBackend::Impl {
    std::string origin = environment("TARVEL_STANDIN_ORIGIN");
    std::string token = environment("TARVEL_STANDIN_TOKEN");
    std::filesystem::path archive = utf8_path(environment("TARVEL_STANDIN_ARCHIVE"));
    net::HttpClient client;
};

HttpBackend::HttpBackend() : impl_(std::make_unique<Impl>()) {}

// The faults the tests set, cleared for the next test on the shared backend.
HttpBackend::~HttpBackend() {
    // control throws on any status but 200, and an exception that left a destructor would end the
    // whole test process.
    try {
        control({{"delay_ms", {{"folders", 0}, {"upload", 0}}},
                 {"receive_delay_ms", {{"upload", 0}}},
                 {"trickle_ms", {{"folders", 0}}}});
    } catch (const std::exception&) {
        // The next test's own request then says what is wrong.
    }
}

std::string HttpBackend::origin() const {
    return impl_->origin;
}

std::string HttpBackend::token() const {
    return impl_->token;
}

std::filesystem::path HttpBackend::archive_dir() const {
    return impl_->archive;
}

nlohmann::json HttpBackend::control(const nlohmann::json& change) {
    net::Request request;
    request.method = "POST";
    request.url = impl_->origin + "/control";
    request.connect_timeout = std::chrono::seconds(10);
    // The change is written out and parsed again to turn the caller's json into the ordered_json
    // used for the body.
    request.read_timeout = std::chrono::seconds(30);
    // "control({})" reads the record: in C++ "{}" makes a JSON null, not an object.
    request.body = net::JsonBody{change.is_null() ? nlohmann::ordered_json::object()
                                                  : nlohmann::ordered_json::parse(change.dump())};
    const net::Response response = impl_->client.send(request);
    if (response.status != 200) {
        throw std::runtime_error("standin control request failed (HTTP " +
                                 std::to_string(response.status) + "): " + response.body);
    }
    return nlohmann::json::parse(response.body);
}

}  // namespace tarvel::test
