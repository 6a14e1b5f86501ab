#include "core/upload/upload_statistics.hpp"

#include <fmt/chrono.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "common/error.hpp"
#include "common/text.hpp"
#include "core/runtime/config_storage.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// A boolean or a fraction is not a count, even though JSON would compare it as one.
bool is_count(const ordered_json& value) {
    // Tested first because a stored value of 2^63 or more would turn negative in the signed
    // conversion that follows.
    return value.is_number_unsigned() ||
           (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// A missing key passes, so read() demands total_uploaded separately; a present null, -1 or 2.5 is
// refused.
bool holds_valid_count(const ordered_json& record, const char* key) {
    const auto found = record.find(key);
    return found == record.end() || is_count(*found);
}

std::string local_timestamp(std::chrono::system_clock::time_point now) {
    return format_timestamp(platform::to_local(now));
}

}  // namespace

UploadStatistics::UploadStatistics(const fs::path& folder, Clock clock)
    : path_(folder / METRICS_FILE_NAME), clock_(std::move(clock)) {}

ordered_json UploadStatistics::read() const {
    if (!fs::exists(path_)) {
        return {{"total_uploaded", 0}, {"total_failed", 0}, {"timestamp", nullptr}};
    }
    ordered_json record;
    try {
        record = ordered_json::parse(read_text(path_));
    } catch (const ordered_json::exception&) {
        throw JSONDecodeError(std::string(INVALID_STATISTICS_TEXT));
    }
    if (!record.is_object() || !record.contains("total_uploaded") ||
        !holds_valid_count(record, "total_uploaded") ||
        !holds_valid_count(record, "total_failed")) {
        throw ValueError(std::string(INVALID_STATISTICS_TEXT));
    }
    if (!record.contains("total_failed")) {
        record["total_failed"] = 0;
    }
    if (!record.contains("timestamp")) {
        record["timestamp"] = nullptr;
    }
    return record;
}

ordered_json UploadStatistics::record(std::int64_t accepted, std::int64_t failed,
                                      std::int64_t staged) {
    // Must come before the casts below: -1 would become 2^64 - 1, and adding that wraps a total of
    // 10 to 9.
    if (accepted < 0 || failed < 0 || staged < 0) {
        throw ValueError(std::string(INVALID_COUNTS_TEXT));
    }
    const auto lock = storage_lock(path_);
    // Read under the lock, and fail before writing, so a damaged counter stays for an
    // administrator to see instead of being restarted from zero.
    ordered_json record = read();
    // read() has already ensured both totals are present and nonnegative. A stored 120 with 5
    // accepted becomes 125, while success_last_cycle is simply replaced by 5.
    record["total_uploaded"] =
        record["total_uploaded"].get<std::uint64_t>() + static_cast<std::uint64_t>(accepted);
    record["total_failed"] =
        record["total_failed"].get<std::uint64_t>() + static_cast<std::uint64_t>(failed);
    record["timestamp"] = local_timestamp(clock_());
    record["success_last_cycle"] = accepted;
    record["failed_last_cycle"] = failed;
    record["staged_last_cycle"] = staged;
    write_json(path_, record);
    return record;
}

}  // namespace tarvel::core
