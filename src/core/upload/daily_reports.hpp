#pragma once
// The per-day delivery history of one client (daily-reports.json in its data folder):
// counts and the names of the documents accepted, for the current day and the 90
// before it. The monitoring service reads it to write the daily report mail.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::core {

inline constexpr std::string_view DAILY_REPORTS_FILE_NAME = "daily-reports.json";
// Days kept before the current one.
inline constexpr int HISTORY_RETENTION_DAYS = 90;
inline constexpr std::size_t MAX_DOCUMENT_NAMES = 5000;
inline constexpr std::string_view INVALID_HISTORY_TEXT =
    "Invalid daily upload history; existing history was preserved";

class DailyReports {
  public:
    // The client's data folder, the folder of its user.ini.
    explicit DailyReports(const std::filesystem::path& folder);

    // The whole history; empty when there is no file. Throws JSONDecodeError for a
    // file that does not parse, ValueError when it is not an object, OSError when it
    // cannot be read.
    nlohmann::ordered_json read() const;

    // Adds one cycle to the current local day under the file's lock: the accepted
    // documents (companions ".dx_" not counted) with their names and times, and the
    // failed entries; then drops the days older than the retention. `now` defaults to
    // the system clock. A damaged file fails the call and is left as it is.
    void record(const std::vector<std::filesystem::path>& accepted, std::int64_t failed,
                std::optional<std::chrono::system_clock::time_point> now = std::nullopt);

    // The stored record of the day, or a zero record when the day is missing. Reads
    // without the lock; fails like `read`.
    nlohmann::ordered_json day(std::chrono::year_month_day date) const;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The report mail's text for one client and day, without a final line feed; with
// `include_names` the day's document list follows the counts. Throws ValueError for
// a damaged day record.
std::string format_report(std::string_view client_name, std::string_view date,
                          const nlohmann::ordered_json& day_record, bool include_names = false);

}  // namespace tarvel::core
