#pragma once
// The monitor service's gather of every client's state.
#include <filesystem>

#include "bench_support.hpp"

namespace tarvel::bench {

// One gather of the coordinator over 100 registered clients, each with a status file,
// in milliseconds (the median of 20).
Figure monitor_cycle_ms_100_clients(const std::filesystem::path& work);

}  // namespace tarvel::bench
