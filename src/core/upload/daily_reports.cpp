/*
 * Keeps a JSON object with one member per local day, keyed YYYY-MM-DD, and turns a day's record
 * into the text of a report. An update reads the whole history, adds one cycle to today's record,
 * drops expired days and writes everything back, all under one lock. Damage found on the way
 * throws before the write, so the file on disk stays as it was. Reading a day and formatting it
 * apply the same check as the update, and a day without a record yields zeros.
 */
#include "core/upload/daily_reports.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <iterator>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/upload/pending_companions.hpp"
#include "core/upload/upload_statistics.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {

namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::system_clock;

constexpr const char* COUNT_KEYS[] = {"uploaded", "failed", "cycles"};

[[noreturn]] void fail_invalid() {
    throw ValueError(std::string(INVALID_HISTORY_TEXT));
}

// The parser stores non-negative integers as unsigned, while a plain 0 set in code, as in
// zero_day, is signed; both pass. -1 and 2.0 do not.
bool is_count(const ordered_json& value) {
    return value.is_number_unsigned() ||
           (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Missing counts read as 0; anything but a non-negative integer is damage.
std::uint64_t count_of(const ordered_json& day, const char* key) {
    const auto found = day.find(key);
    if (found == day.end()) {
        return 0;
    }
    if (!is_count(*found)) {
        fail_invalid();
    }
    return found->get<std::uint64_t>();
}

void check_day(const ordered_json& day) {
    if (!day.is_object()) {
        fail_invalid();
    }
    for (const char* key : COUNT_KEYS) {
        // Called only for its throw; the count itself is dropped.
        count_of(day, key);
    }
    const auto documents = day.find("documents");
    if (documents != day.end() && !documents->is_array()) {
        fail_invalid();
    }
}

ordered_json zero_day() {
    return {{"uploaded", 0}, {"failed", 0}, {"cycles", 0}, {"documents", ordered_json::array()}};
}

// Linux file names are bytes, not necessarily UTF-8, and the JSON writer refuses
// invalid UTF-8: replace bad sequences so one odd name cannot cost the whole cycle
// its history.
std::string as_valid_utf8(const std::string& text) {
    // The dump puts U+FFFD in place of each bad sequence, and parsing the result undoes the JSON
    // quoting and escapes.
    const std::string quoted =
        ordered_json(text).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    return ordered_json::parse(quoted).get<std::string>();
}

// Zero padding makes text order equal date order, which record relies on when it compares keys:
// 2025-03-09 sorts before 2025-03-10.
std::string date_key(std::chrono::year_month_day date) {
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

}  // namespace

DailyReports::DailyReports(const fs::path& folder) : path_(folder / DAILY_REPORTS_FILE_NAME) {}

ordered_json DailyReports::read() const {
    // Only a missing file counts as an empty history. One that exists but cannot be parsed must
    // throw, or record would replace it with a single day.
    if (!fs::exists(path_)) {
        return ordered_json::object();
    }
    ordered_json history;
    try {
        history = ordered_json::parse(read_text(path_));
    } catch (const ordered_json::exception&) {
        throw JSONDecodeError(std::string(INVALID_HISTORY_TEXT));
    }
    if (!history.is_object()) {
        fail_invalid();
    }
    return history;
}

void DailyReports::record(const std::vector<fs::path>& accepted, std::int64_t failed,
                          std::optional<system_clock::time_point> now) {
    // Must come before the cast to unsigned below, which would turn -1 into 18446744073709551615.
    if (failed < 0) {
        throw ValueError(std::string(INVALID_COUNTS_TEXT));
    }
    std::vector<std::string> names;
    for (const auto& path : accepted) {
        const std::string name = path_text(path.filename());
        if (!is_companion(name)) {
            names.push_back(as_valid_utf8(name));
        }
    }
    // The clock is read once, so the day's key, the documents' times and the cutoff agree even
    // when the call runs across midnight.
    const LocalTime local = platform::to_local(now.value_or(system_clock::now()));
    const std::chrono::year_month_day today{std::chrono::floor<std::chrono::days>(local)};
    const std::string time_of_day = format_time(local);
    // On 2025-04-10 this is 2025-01-10; that day itself stays, since only smaller keys expire.
    const std::string oldest_kept =
        date_key(std::chrono::sys_days{today} - std::chrono::days{HISTORY_RETENTION_DAYS});

    // Held until the function returns, so that no other holder of this lock can write between the
    // read and the write and have its counts lost.
    const auto lock = storage_lock(path_);
    ordered_json history = read();
    // Indexing adds a null member for a day not seen yet, which the next test turns into a zero
    // record.
    ordered_json& day = history[date_key(today)];
    if (day.is_null()) {
        day = zero_day();
    }
    check_day(day);
    day["uploaded"] = count_of(day, "uploaded") + names.size();
    day["failed"] = count_of(day, "failed") + static_cast<std::uint64_t>(failed);
    day["cycles"] = count_of(day, "cycles") + 1;
    ordered_json& documents = day["documents"];
    if (documents.is_null()) {
        documents = ordered_json::array();
    }
    for (const auto& name : names) {
        // The limit is for the day, not the cycle: with 4999 names stored and three new ones, one
        // is added while uploaded still grows by three.
        if (documents.size() >= MAX_DOCUMENT_NAMES) {
            break;
        }
        documents.push_back({{"time", time_of_day}, {"name", name}});
    }
    // Worked out before names_truncated is set: ordered_json keeps members in a vector, so adding
    // one can move the others and leave the documents reference dangling.
    const bool truncated = count_of(day, "uploaded") > documents.size();
    day["names_truncated"] = truncated;

    // Keys are gathered first because erasing inside the loop would invalidate its iterators. The
    // day reference is not used after the erasing either.
    std::vector<std::string> expired;
    for (const auto& [key, value] : history.items()) {
        if (key < oldest_kept) {
            expired.push_back(key);
        }
    }
    for (const auto& key : expired) {
        history.erase(key);
    }
    write_json(path_, history);
}

ordered_json DailyReports::day(std::chrono::year_month_day date) const {
    const ordered_json history = read();
    const auto found = history.find(date_key(date));
    if (found == history.end()) {
        return zero_day();
    }
    check_day(*found);
    return *found;
}

std::string format_report(std::string_view client_name, std::string_view date,
                          const ordered_json& day_record, bool include_names) {
    check_day(day_record);
    std::vector<std::string> lines{
        fmt::format("Tarvel Server daily report | {} | {}", client_name, date),
        "",
        fmt::format("Successfully uploaded documents: {}", count_of(day_record, "uploaded")),
        fmt::format("Failed file attempts: {}", count_of(day_record, "failed")),
        fmt::format("Recorded upload cycles: {}", count_of(day_record, "cycles")),
        "",
        "Counts describe recorded deliveries, not the live archive inventory.",
    };
    if (include_names) {
        lines.emplace_back("");
        lines.emplace_back("Delivered documents:");
        const auto documents = day_record.find("documents");
        if (documents != day_record.end()) {
            for (const auto& entry : *documents) {
                const auto time = entry.find("time");
                const auto name = entry.find("name");
                // check_day looks only at the list, not its entries, so a bad entry fails the
                // report just when names are asked for. An entry that is no object is caught here
                // too, as find then returns end.
                if (time == entry.end() || name == entry.end() || !time->is_string() ||
                    !name->is_string()) {
                    fail_invalid();
                }
                lines.push_back(
                    fmt::format("{} | {}", time->get<std::string>(), name->get<std::string>()));
            }
        }
        const auto truncated = day_record.find("names_truncated");
        // Compared as JSON, so a value that is not a boolean counts as not truncated instead of
        // throwing.
        if (truncated != day_record.end() && *truncated == true) {
            lines.push_back(
                fmt::format("The document name list is limited to the first {} "
                            "entries; the count includes all recorded documents.",
                            MAX_DOCUMENT_NAMES));
        }
    }
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace tarvel::core
