/*
 * Serves the monitoring figures over HTTP, with its whole setup done in the constructor. The
 * server calls answer() for a request, which checks peer, path and method in that order and only
 * then fetches fresh figures from the source and has them formatted. A failed setup leaves the
 * object usable, with the reason in its state.
 */
#include "core/monitoring/metrics_endpoint.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "core/monitoring/metrics_exposition.hpp"

namespace tarvel::core {

MetricsEndpoint::MetricsEndpoint(const monitoring_settings::Section& metrics,
                                 snmp::MetricSource source)
    : source_(std::move(source)) {
    if (metrics.at("enabled") != "true") {
        return;
    }
    try {
        // Parsed before the server is made, because a request may reach answer(), which reads the
        // list, as soon as the server runs.
        allowed_ = snmp::AllowList::parse(metrics.at("allowed_hosts"));
        server_ = std::make_unique<net::HttpServer>(
            trimmed(metrics.at("host")), static_cast<std::uint16_t>(std::stoi(metrics.at("port"))),
            [this](const net::HttpRequest& request) { return answer(request); });
        state_ = "listening";
    } catch (const std::exception& e) {
        state_ = "failed: " + error_kind(e);
        log::error(
            "Metrics endpoint failed ({}). Check its address, unique port and monitoring "
            "settings.",
            error_kind(e));
    }
}

// server_ is declared last and so destroyed first, while the source and the allow-list its
// callback uses still exist.
MetricsEndpoint::~MetricsEndpoint() = default;

net::HttpReply MetricsEndpoint::answer(const net::HttpRequest& request) const {
    if (!allowed_.allows(request.peer)) {
        return {403, "text/plain; charset=utf-8", "Forbidden: this address may not scrape.\n"};
    }
    // The match is exact: "/metrics/" gets 404.
    if (request.path != METRICS_PATH) {
        return {404, "text/plain; charset=utf-8", "Not found: the figures are at /metrics.\n"};
    }
    if (request.method != "GET" && request.method != "HEAD") {
        return {405, "text/plain; charset=utf-8", "Method not allowed: use GET.\n"};
    }
    const ExpositionFormat format = negotiated_format(request.accept);
    // A source without a rows function yields the summary alone.
    return {
        200,
        std::string(format == ExpositionFormat::OpenMetrics ? OPENMETRICS_CONTENT_TYPE
                                                            : PROMETHEUS_TEXT_CONTENT_TYPE),
        exposition(source_.snapshot(), source_.rows ? source_.rows() : snmp::MetricRows{}, format)};
}

}  // namespace tarvel::core
