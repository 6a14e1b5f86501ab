#pragma once
// The durable daily journal of a process's error records, which the monitor service
// reads to mail every error once, also when the process that logged it has no mail
// settings of its own, has stopped, or logged it while the mail server was down.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"

namespace tarvel::core {

inline constexpr std::string_view JOURNAL_FOLDER = "error-events";
inline constexpr int JOURNAL_RETENTION_DAYS = 90;
inline constexpr std::size_t JOURNAL_LINE_LIMIT = 16384;
inline constexpr std::size_t JOURNAL_BATCH_LIMIT = 200;

// Read positions: a journal file's full path text and the byte offset after the last
// consumed line.
using JournalPositions = std::map<std::string, std::uint64_t>;

// The journal files (errors-YYYY-MM-DD.jsonl) of an error-events folder, oldest day
// first; none when the folder is missing.
std::vector<std::filesystem::path> journal_files(const std::filesystem::path& folder);

// One JSON line {time, source, message} per error record in
// error-events/errors-YYYY-MM-DD.jsonl (local date), appended under the file's lock and
// forced to disk. A failing write is counted, never logged or raised.
class ErrorJournal : public log::Handler {
  public:
    // Makes the folder and deletes the files older than 90 days.
    ErrorJournal(const std::filesystem::path& directory, std::string source,
                 std::vector<std::string> secrets = {});

    void emit(const log::Record& record) override;

    const std::filesystem::path& folder() const { return folder_; }
    const std::string& source() const { return source_; }
    // The sizes of the folder's journal files when the journal was made: up to there,
    // the records are those of earlier processes.
    const JournalPositions& sizes_at_start() const { return sizes_at_start_; }
    void set_secrets(std::vector<std::string> secrets);
    std::uint64_t error_count() const;
    std::uint64_t failures() const;

  private:
    void cleanup(std::chrono::system_clock::time_point now);
    void write(const log::Record& record);

    std::filesystem::path folder_;
    std::string source_;
    JournalPositions sizes_at_start_;
    mutable std::mutex mutex_;
    std::vector<std::string> secrets_;
    std::uint64_t error_count_ = 0;
    std::uint64_t failures_ = 0;
    std::string cleanup_day_;
};

// The journal of this source attached to the process's logger: an attached one with
// the same folder takes the new secrets (a reload never adds a second), one with another
// folder is replaced.
std::shared_ptr<ErrorJournal> attach(const std::filesystem::path& directory,
                                     const std::string& source,
                                     std::vector<std::string> secrets = {});

struct JournalBatch {
    std::vector<nlohmann::ordered_json> records;
    JournalPositions positions;
};

// Up to limit new records, oldest file first, from complete lines only; lines that are
// not JSON objects, and lines longer than the line bound, are passed over. The caller
// stores the positions only after it has delivered the records.
JournalBatch read_batch(const std::vector<std::filesystem::path>& paths,
                        const JournalPositions& positions, std::size_t limit = JOURNAL_BATCH_LIMIT);

}  // namespace tarvel::core
