#pragma once
// The client engine at rest: the real executable in console mode, signed in against
// the reference backend, the default one-minute schedule, so that one timed cycle falls
// in the measured minute, and a tree of waiting files that are not ready yet (written
// "in the future", as a clock skew of a share leaves them), so that every cycle has
// the whole tree to look at and nothing to upload. What such an engine costs the
// machine is what every idle client of a busy server costs it.
#include <cstddef>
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

// Where the waiting files lie: in the upload root on disk, not ready yet; on a FUSE mount
// of a folder on disk there; or ready on disk but held open by their writers.
enum class WaitingTree { Plain, Fuse, HeldOpen };

// The backend was started with the token; SSL_CERT_FILE names its CA. The engine runs
// on a machine folder of its own below the system's temporary folder, removed after.
IdleEngine measure_idle_engine(test::Standin& standin, const std::string& token,
                               std::size_t waiting_files, WaitingTree kind = WaitingTree::Plain);

// The figure's name carries the suffix (engine_idle_cpu_percent_fuse_1m).
Figure engine_idle_cpu_percent(const IdleEngine& idle, const std::string& suffix, double target);
Figure engine_rss_mib(const IdleEngine& idle);
// The slowest of ten pick-ups of an "Upload now" request by an idle engine.
Figure command_pickup_ms(test::Standin& standin, const std::string& token);

}  // namespace tarvel::bench
