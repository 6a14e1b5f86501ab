/*
 * Keeps error records as JSON lines, one file per local day, and reads them back in batches.
 * attach places an ErrorJournal among the process logger's handlers; emit then counts each record
 * of error level or above, deletes old files when the day changes and has write append the line
 * under a file lock. One mutex guards the counters and the secrets and stays held during the
 * write. read_batch needs no journal object: it takes paths and positions and returns records with
 * the positions for the next call.
 */
#include "core/monitoring/error_journal.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <fstream>

#include "common/path_text.hpp"
#include "core/monitoring/redaction.hpp"
#include "core/runtime/config_storage.hpp"
#include "platforms/base/file_sync.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using std::chrono::system_clock;
namespace {

constexpr std::string_view FILE_PREFIX = "errors-";
constexpr std::string_view FILE_SUFFIX = ".jsonl";
constexpr std::string_view LOCK_SUFFIX = ".lock";

std::chrono::local_days local_day(system_clock::time_point time) {
    return std::chrono::floor<std::chrono::days>(platform::to_local(time));
}

bool is_journal_name(std::string_view name) {
    // Checks the length and the dashes, not the digits: "errors-2024-05-14.jsonl" has 7 + 10 + 6 =
    // 23 characters, with dashes at offsets 11 and 14. The length test comes first, so the
    // indexing stays in range.
    return name.size() == FILE_PREFIX.size() + 10 + FILE_SUFFIX.size() &&
           name.starts_with(FILE_PREFIX) && name.ends_with(FILE_SUFFIX) &&
           name[FILE_PREFIX.size() + 4] == '-' && name[FILE_PREFIX.size() + 7] == '-';
}

// One line of at most the line bound, with its line feed. none: the file ends first
// (the record is still being written). An overlong line is consumed up to its line feed
// and comes back empty, so that it never holds up the records after it.
std::optional<std::string> next_line(std::istream& in) {
    std::string line;
    for (int c = in.get(); c != std::char_traits<char>::eof(); c = in.get()) {
        line += static_cast<char>(c);
        if (c == '\n') {
            return line.size() > JOURNAL_LINE_LIMIT ? std::string("\n") : line;
        }
        if (line.size() > JOURNAL_LINE_LIMIT) {
            line.resize(1);
        }
    }
    return std::nullopt;
}

}  // namespace

ErrorJournal::ErrorJournal(const fs::path& directory, std::string source,
                           std::vector<std::string> secrets)
    : folder_(directory / JOURNAL_FOLDER),
      source_(std::move(source)),
      secrets_(std::move(secrets)) {
    set_level(log::Level::Error);
    fs::create_directories(folder_);
    // Runs before the sizes are taken, so deleted journals get no entry.
    cleanup(system_clock::now());
    for (const fs::path& file : journal_files(folder_)) {
        std::error_code ec;
        const std::uint64_t size = fs::file_size(file, ec);
        if (!ec) {
            sizes_at_start_[path_text(file)] = size;
        }
    }
}

void ErrorJournal::set_secrets(std::vector<std::string> secrets) {
    std::lock_guard lock(mutex_);
    secrets_ = std::move(secrets);
}

std::uint64_t ErrorJournal::error_count() const {
    std::lock_guard lock(mutex_);
    return error_count_;
}

std::uint64_t ErrorJournal::failures() const {
    std::lock_guard lock(mutex_);
    return failures_;
}

void ErrorJournal::emit(const log::Record& record) {
    if (static_cast<int>(record.level) < static_cast<int>(log::Level::Error)) {
        return;
    }
    std::lock_guard lock(mutex_);
    // Counted before the write, so the total includes records whose write then fails.
    ++error_count_;
    try {
        // The first record of another local day triggers the cleanup, so a long-running process
        // needs no timer for it.
        if (format_date(local_day(record.time)) != cleanup_day_) {
            cleanup(record.time);
        }
        write(record);
    } catch (...) {
        // An exception would otherwise travel into code that merely logged an error, so it ends
        // here as a count.
        ++failures_;
    }
}

void ErrorJournal::write(const log::Record& record) {
    const LocalTime local = platform::to_local(record.time);
    const nlohmann::ordered_json line = {
        {"time", format_iso_timestamp(local)},
        {"source", source_},
        {"message", redact(record.message, secrets_)},
    };
    const fs::path path =
        folder_ / fmt::format("{}{}{}", FILE_PREFIX, format_date(local), FILE_SUFFIX);
    // Compact JSON escapes line feeds inside a message, so a record fills exactly one line, which
    // read_batch relies on.
    const std::string text =
        line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
    // Held to the end of the function, so it covers both the append and the sync.
    const auto file_lock = storage_lock(path);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out << text;
        out.close();
        if (!out) {
            throw std::runtime_error("journal write failed");
        }
    }
    platform::sync_file(path);
}

void ErrorJournal::cleanup(system_clock::time_point now) {
    const auto today = local_day(now);
    cleanup_day_ = format_date(today);
    const std::string oldest_kept = format_date(today - std::chrono::days{JOURNAL_RETENTION_DAYS});
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder_, ec)) {
        const std::string file_name = path_text(entry.path().filename());
        std::string_view name = file_name;
        // A journal's lock file goes with it, also when the journal itself is gone.
        if (name.ends_with(LOCK_SUFFIX)) {
            name.remove_suffix(LOCK_SUFFIX.size());
        }
        // Dates in this form sort as text. With oldest_kept "2024-05-14", "2024-05-13.jsonl" is
        // smaller and goes, while "2024-05-14.jsonl" is longer than its equal prefix, hence
        // greater, and stays.
        if (is_journal_name(name) && name.substr(FILE_PREFIX.size()) < oldest_kept) {
            fs::remove(entry.path(), ec);
        }
    }
}

std::shared_ptr<ErrorJournal> attach(const fs::path& directory, const std::string& source,
                                     std::vector<std::string> secrets) {
    // Without this lock, two threads attaching the same source at once could each add a journal,
    // and errors would be written twice.
    static std::mutex attaching;
    std::lock_guard lock(attaching);
    log::Logger& logger = log::logger();
    for (const auto& handler : logger.handlers()) {
        auto journal = std::dynamic_pointer_cast<ErrorJournal>(handler);
        if (!journal || journal->source() != source) {
            continue;
        }
        if (journal->folder() == directory / JOURNAL_FOLDER) {
            journal->set_secrets(std::move(secrets));
            return journal;
        }
        // Same source but another folder: the old journal is detached and closed, and a new one is
        // made after the loop unless a match turns up.
        logger.remove_handler(handler);
        journal->close();
    }
    auto journal = std::make_shared<ErrorJournal>(directory, source, std::move(secrets));
    logger.add_handler(journal);
    return journal;
}

std::vector<fs::path> journal_files(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (is_journal_name(path_text(entry.path().filename()))) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

JournalBatch read_batch(const std::vector<fs::path>& paths, const JournalPositions& positions,
                        std::size_t limit) {
    // Starting from the caller's positions means files not reached in this call keep theirs.
    JournalBatch batch{{}, positions};
    std::vector<std::string> ordered;
    std::transform(paths.begin(), paths.end(), std::back_inserter(ordered),
                   [](const fs::path& path) { return path_text(path); });
    std::sort(ordered.begin(), ordered.end());
    for (const std::string& path : ordered) {
        if (batch.records.size() >= limit) {
            break;
        }
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            continue;
        }
        std::error_code ec;
        const std::uint64_t size = fs::file_size(path, ec);
        std::uint64_t& position = batch.positions[path];
        // A file shorter than its position was cut or replaced: with position 300 and size 120,
        // reading starts again at 0.
        if (ec || size < position) {
            position = 0;
        }
        in.seekg(static_cast<std::streamoff>(position));
        while (batch.records.size() < limit) {
            const auto line = next_line(in);
            if (!line) {
                break;
            }
            // Advances only after a whole line, so a half-written last line is read again next
            // time. It advances before the parse, so a line that is no JSON object is skipped for
            // good.
            position = static_cast<std::uint64_t>(in.tellg());
            auto record = nlohmann::ordered_json::parse(*line, nullptr, false);
            if (record.is_object()) {
                batch.records.push_back(std::move(record));
            }
        }
    }
    return batch;
}

}  // namespace tarvel::core
