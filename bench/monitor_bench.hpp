#pragma once
// The monitor service's gather of every client's state, and its metrics endpoint.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bench_support.hpp"

namespace tarvel::bench {

// One gather of the coordinator over 100 registered clients, each with a status file,
// in milliseconds (the median of 20).
Figure monitor_cycle_ms_100_clients(const std::filesystem::path& work);

// One scrape of GET /metrics over 100 registered clients, in milliseconds (the median
// of 50 over loopback, each a new connection as Prometheus's are none too often).
Figure metrics_scrape_ms_100_clients(const std::filesystem::path& work);

// What the metrics endpoint adds to the monitor service's resident memory: the
// coordinator over 100 clients in a child process, after its cycles and 200 scrapes,
// with the endpoint on and off (medians of 5 children each, alternately).
Figure monitor_metrics_rss_mib(const std::filesystem::path& work);

// The child side of monitor_metrics_rss_mib: "tarvel-bench MONITOR_RSS_CHILD_FLAG PORT".
inline constexpr std::string_view MONITOR_RSS_CHILD_FLAG = "--monitor-rss-child";
int run_monitor_rss_child(const std::vector<std::string>& args);

}  // namespace tarvel::bench
