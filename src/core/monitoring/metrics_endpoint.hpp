#pragma once
// The monitor service's OpenMetrics endpoint: GET /metrics over plain HTTP on one IPv4
// address and port, answered from the same summary and client rows as the SNMP agent,
// to peers in the allow-list only. An endpoint runs once: its owner makes a new one
// when the settings change.
#include <cstdint>
#include <memory>
#include <string>

#include "core/monitoring/monitoring_settings.hpp"
#include "net/http_server.hpp"
#include "snmp/allow_list.hpp"
#include "snmp/mib.hpp"

namespace tarvel::core {

inline constexpr std::string_view METRICS_PATH = "/metrics";

class MetricsEndpoint {
  public:
    // metrics: a validated METRICS section. Listens at once when it is enabled; a
    // failure to listen is logged and kept as the state, never raised.
    MetricsEndpoint(const monitoring_settings::Section& metrics, snmp::MetricSource source);
    ~MetricsEndpoint();
    MetricsEndpoint(const MetricsEndpoint&) = delete;
    MetricsEndpoint& operator=(const MetricsEndpoint&) = delete;

    // "disabled", "listening" or "failed: <kind>".
    const std::string& state() const { return state_; }

    // 403 outside the allow-list, 404 for another path, 405 for another method than
    // GET or HEAD; else the figures in the format the request asks for.
    net::HttpReply answer(const net::HttpRequest& request) const;

  private:
    snmp::MetricSource source_;
    snmp::AllowList allowed_;
    std::string state_ = "disabled";
    std::unique_ptr<net::HttpServer> server_;
};

}  // namespace tarvel::core
