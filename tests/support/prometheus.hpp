#pragma once
// Debian's Prometheus for the tests: a real server on 127.0.0.1 with a port chosen at
// its start and a data folder of its own, and promtool.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace tarvel::test {

// The fenced block of docs/monitoring.md whose first line is "# " and the name, with
// that line; throws when the document has none.
std::string documented_block(const std::string& name);

// promtool with the arguments; input, when given, on its standard input.
ProcessResult promtool(const std::vector<std::string>& args,
                       const std::optional<std::string>& input = std::nullopt);

class PrometheusServer {
  public:
    // Starts /usr/bin/prometheus with the configuration text (a prometheus.yml) in
    // folder, which also holds its data; throws when it is not ready within a minute.
    PrometheusServer(const std::filesystem::path& folder, const std::string& configuration);
    ~PrometheusServer();
    PrometheusServer(const PrometheusServer&) = delete;
    PrometheusServer& operator=(const PrometheusServer&) = delete;

    std::uint16_t port() const { return port_; }
    // The result list of an instant query through the HTTP API; empty when nothing
    // matches or the query fails.
    nlohmann::json query(const std::string& expression) const;
    // The active targets of /api/v1/targets.
    nlohmann::json targets() const;
    // The data of an answer of the HTTP API ("/api/v1/..."); null when it failed.
    nlohmann::json api(const std::string& path) const;

  private:
    void stop();

    std::filesystem::path folder_;
    int pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace tarvel::test
