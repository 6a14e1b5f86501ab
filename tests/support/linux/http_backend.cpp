/*
 * Keeps one Standin server running for the life of the backend and points SSL_CERT_FILE at its CA
 * file, while the calls pass through to that server.
 */
#include "support/http_backend.hpp"

#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {

constexpr const char* TOKEN = "net-test-token";

struct HttpBackend::Impl {
    // Must stay the first member: cert_file asks it for the CA path, and members are built in the
    // order of declaration.
    Standin standin{{"--token", TOKEN}};
    ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
};

HttpBackend::HttpBackend() : impl_(std::make_unique<Impl>()) {}
HttpBackend::~HttpBackend() = default;

std::string HttpBackend::origin() const {
    return impl_->standin.origin();
}

std::string HttpBackend::token() const {
    return TOKEN;
}

std::filesystem::path HttpBackend::archive_dir() const {
    return impl_->standin.archive_dir();
}

nlohmann::json HttpBackend::control(const nlohmann::json& change) {
    return impl_->standin.control(change);
}

}  // namespace tarvel::test
