#pragma once
// Batch uploads to the reference backend over HTTPS: the time against one curl
// process sending the same requests, and the memory that one large batch costs.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "support/standin.hpp"

namespace tarvel::bench {

// The backend was started with the token; SSL_CERT_FILE names its CA.
Figure upload_ratio(const std::filesystem::path& work, test::Standin& standin,
                    const std::string& token);
Figure upload_cycle_ratio(const std::filesystem::path& work, test::Standin& standin,
                          const std::string& token);
Figure upload_peak_rss(const std::filesystem::path& work, test::Standin& standin,
                       const std::string& token);

// Starts a reference backend with the benchmarks' token and the extra arguments.
using StartBackend =
    std::function<std::unique_ptr<test::Standin>(const std::vector<std::string>& extra)>;
// The Windows build's batch upload under Wine against this build's, to one backend with
// the localhost certificate of the Windows build's Wine prefix; nothing (with a note why)
// where the Windows build, its prefix or Wine is missing.
std::optional<Figure> windows_upload_ratio(const std::filesystem::path& work,
                                           const std::filesystem::path& windows_build,
                                           const StartBackend& start_backend,
                                           const std::string& token);

// The child side of upload_peak_rss, run as "tarvel-bench RSS_CHILD_FLAG args...".
inline constexpr std::string_view RSS_CHILD_FLAG = "--rss-child";
int run_rss_child(const std::vector<std::string>& args);

}  // namespace tarvel::bench
