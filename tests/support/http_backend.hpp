#pragma once
// The reference backend as the HTTP client tests see it. On Linux a standin of the test's
// own on 127.0.0.1, trusted through SSL_CERT_FILE; under Wine the one that
// scripts/check-windows runs on the host for the whole run (a Windows process cannot wait
// for or stop a host process), trusted through the prefix's Root store and named
// localhost; its faults are cleared when the object ends.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

namespace tarvel::test {

class HttpBackend {
  public:
    // Throws std::runtime_error when no backend can be had.
    HttpBackend();
    ~HttpBackend();
    HttpBackend(const HttpBackend&) = delete;
    HttpBackend& operator=(const HttpBackend&) = delete;

    std::string origin() const;  // "https://<host>:<port>"
    std::string base_url() const { return origin() + "/uploadservicetest"; }
    std::string token() const;
    std::filesystem::path archive_dir() const;
    // POSTs the change to the control endpoint and returns the record it answers.
    nlohmann::json control(const nlohmann::json& change);
    // How many requests the endpoint has had.
    int requests(const char* endpoint) {
        return control(nlohmann::json::object())["requests"].value(endpoint, 0);
    }

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::test
