#pragma once
// The client engine at rest: the real executable in console mode, signed in against
// the reference backend, nothing to upload and the default one-minute schedule, so
// that one timed cycle with nothing to do falls in the measured minute. What such an
// engine costs the machine is what every idle client of a server costs it.
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "support/standin.hpp"

namespace tarvel::bench {

// Both figures come from the same window of one engine run.
struct IdleEngine {
    double cpu_percent = 0;  // utime + stime of the process over the window's wall time
    double rss_mib = 0;      // VmRSS at the end of the window
};

// The backend was started with the token; SSL_CERT_FILE names its CA. The engine runs
// on a machine folder of its own below the system's temporary folder, removed after.
IdleEngine measure_idle_engine(test::Standin& standin, const std::string& token);

Figure engine_idle_cpu_percent(const IdleEngine& idle);
Figure engine_rss_mib(const IdleEngine& idle);

}  // namespace tarvel::bench
