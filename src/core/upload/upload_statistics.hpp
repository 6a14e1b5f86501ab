#pragma once
// Running upload totals and the figures of the last cycle that staged files, kept in
// metrics.json below the upload base's "System" folder. The engine writes it; the
// status writer, the Server Manager and the monitoring read it without a lock.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/clock.hpp"
#include "core/runtime/logging.hpp"

namespace tarvel::core {

inline constexpr std::string_view METRICS_FILE_NAME = "metrics.json";
inline constexpr std::string_view INVALID_STATISTICS_TEXT =
    "Invalid upload statistics; existing counter was preserved";
inline constexpr std::string_view INVALID_COUNTS_TEXT =
    "Document counts must be nonnegative integers";

class UploadStatistics {
  public:
    // The folder that holds metrics.json (base path / "System").
    explicit UploadStatistics(const std::filesystem::path& folder,
                              Clock clock = std::chrono::system_clock::now);

    // The file's object with `total_failed` (0) and `timestamp` (null) filled in when
    // missing; the default record when there is no file. Throws ValueError (its
    // JSONDecodeError kind for a file that does not parse) for a damaged file, OSError
    // for one that cannot be read.
    nlohmann::ordered_json read() const;

    // Adds the counts to the totals and stores them as the last cycle's figures, under
    // the file's lock; other keys stay as they are. A damaged file fails the call and
    // is never overwritten. Returns the object as written.
    nlohmann::ordered_json record(std::int64_t accepted, std::int64_t failed = 0,
                                  std::int64_t staged = 0);

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
    Clock clock_;
};

}  // namespace tarvel::core
