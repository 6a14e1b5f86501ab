#pragma once
// The monitoring figures in the text formats that Prometheus scrapes: OpenMetrics 1.0
// and the older Prometheus text format 0.0.4 for scrapers that do not ask for
// OpenMetrics. The same figures as the SNMP objects: the summary and each client row
// are one series of every family, labelled with client_id and client_name; counters
// end in _total, states are gauges of 1 with the state as a label, times are seconds
// since 1970. Free texts (the last error) are left out: a label never carries a
// secret, a path or a file name.
#include <string>
#include <string_view>

#include "snmp/mib.hpp"

namespace tarvel::core {

enum class ExpositionFormat { OpenMetrics, PrometheusText };

inline constexpr std::string_view OPENMETRICS_CONTENT_TYPE =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
inline constexpr std::string_view PROMETHEUS_TEXT_CONTENT_TYPE =
    "text/plain; version=0.0.4; charset=utf-8";

// OpenMetrics when the Accept header names it, as Prometheus's scraper does.
ExpositionFormat negotiated_format(std::string_view accept);

// Every family with the series of the summary, then of the rows in row order; a metric
// that a series does not supply is left out of it.
std::string exposition(const snmp::Metrics& summary, const snmp::MetricRows& rows,
                       ExpositionFormat format);

}  // namespace tarvel::core
