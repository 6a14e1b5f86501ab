/*
 * Checks the error journal against real files in a temporary folder: what emit writes, when old
 * day files are deleted, how attach treats journals on the shared logger, and how read_batch reads
 * lines back. The writing tests go through ErrorJournal and look for its files under paths the
 * fixture rebuilds. The reading tests write lines by hand and pass the positions from one batch
 * into the next.
 */
#include "core/monitoring/error_journal.hpp"

#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include <fstream>

#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using std::chrono::system_clock;
using test::read_file;
using test::write_file;

log::Record error_at(system_clock::time_point time, std::string message) {
    return {log::Level::Error, time, std::move(message)};
}

// Uses the local calendar day, not UTC, because the journal names its files by local time.
std::string day_of(system_clock::time_point time) {
    return fmt::format("{:%Y-%m-%d}", fmt::localtime(system_clock::to_time_t(time)));
}

class ErrorJournalTest : public testing::Test {
  protected:
    test::TempDir dir;
    fs::path folder() const { return dir / "error-events"; }
    fs::path file_of(system_clock::time_point time) const {
        return folder() / ("errors-" + day_of(time) + ".jsonl");
    }
    // Binary mode keeps each newline a single byte on Windows too, which the comparisons of
    // positions with file sizes rely on.
    void append(const fs::path& path, const std::string& text) const {
        std::ofstream(path, std::ios::binary | std::ios::app) << text;
    }
};

TEST_F(ErrorJournalTest, WritesOneRedactedLinePerErrorRecordOnly) {
    ErrorJournal journal(dir.path(), "client-1", {"hunter2"});
    // One time point serves the records and the expected path, so a midnight during the test
    // cannot split them.
    const auto now = system_clock::now();

    journal.emit({log::Level::Warning, now, "only a warning"});
    journal.emit(error_at(now, "login hunter2 failed, token=abc Bearer xyz"));
    journal.emit({log::Level::Critical, now, "Grüße"});

    const std::string text = read_file(file_of(now));
    const std::string time =
        fmt::format("{:%Y-%m-%dT%H:%M:%S}", fmt::localtime(system_clock::to_time_t(now)));
    // The match is exact, including key order and unescaped umlauts. Only hunter2 was given as a
    // secret; the token and Bearer values are recognised by their form.
    EXPECT_EQ(text, "{\"time\":\"" + time +
                        "\",\"source\":\"client-1\",\"message\":\"login [redacted] failed, "
                        "token=[redacted] Bearer [redacted]\"}\n"
                        "{\"time\":\"" +
                        time + "\",\"source\":\"client-1\",\"message\":\"Grüße\"}\n");
    EXPECT_EQ(journal.error_count(), 2U);
    EXPECT_EQ(journal.failures(), 0U);
    EXPECT_TRUE(fs::exists(file_of(now).string() + ".lock"));
}

TEST_F(ErrorJournalTest, AFailingWriteIsCountedNotRaised) {
    ErrorJournal journal(dir.path(), "application");
    const auto now = system_clock::now();
    fs::create_directories(file_of(now));  // a folder where the day's file belongs
    // A directory cannot be opened for writing, so the write fails, yet the record still counts as
    // an error.
    EXPECT_NO_THROW(journal.emit(error_at(now, "lost")));
    EXPECT_EQ(journal.error_count(), 1U);
    EXPECT_EQ(journal.failures(), 1U);
}

TEST_F(ErrorJournalTest, TheFirstRecordOfANewDayGoesToItsFileAndExpiresOldFiles) {
    const auto now = system_clock::now();
    const auto tomorrow = now + std::chrono::hours(24);
    fs::create_directories(folder());
    // Tomorrow minus 91 days is today minus 90: still within the limit at construction, one day
    // past it when tomorrow's record arrives.
    const fs::path expires_tomorrow = file_of(tomorrow - std::chrono::hours(24 * 91));
    const fs::path kept = file_of(tomorrow - std::chrono::hours(24 * 89));
    // Carries the journal's prefix and suffix but no date, so expiry must leave it alone.
    const fs::path other = folder() / "errors-old.jsonl";
    // Lock files go with their journals, also one whose journal is already gone.
    const fs::path lock_alone = file_of(tomorrow - std::chrono::hours(24 * 120)).string() + ".lock";
    for (const fs::path& path : {expires_tomorrow, kept, other}) {
        write_file(path, "{}\n");
        write_file(path.string() + ".lock", "");
    }
    write_file(lock_alone, "");

    ErrorJournal journal(dir.path(), "application");
    EXPECT_TRUE(fs::exists(expires_tomorrow)) << "within 90 days of today";
    EXPECT_TRUE(fs::exists(expires_tomorrow.string() + ".lock"));
    // The record's own time starts the new day, not the wall clock, which still says today.
    journal.emit(error_at(tomorrow, "after midnight"));

    EXPECT_FALSE(fs::exists(expires_tomorrow));
    EXPECT_FALSE(fs::exists(expires_tomorrow.string() + ".lock"));
    EXPECT_FALSE(fs::exists(lock_alone));
    for (const fs::path& path : {kept, other}) {
        EXPECT_TRUE(fs::exists(path));
        EXPECT_TRUE(fs::exists(path.string() + ".lock"));
    }
    EXPECT_NE(read_file(file_of(tomorrow)).find("after midnight"), std::string::npos);
}

TEST_F(ErrorJournalTest, ConstructionExpiresFilesOlderThanNinetyDays) {
    fs::create_directories(folder());
    const auto now = system_clock::now();
    const fs::path expired = file_of(now - std::chrono::hours(24 * 95));
    write_file(expired, "{}\n");
    ErrorJournal journal(dir.path(), "application");
    EXPECT_FALSE(fs::exists(expired));
}

TEST_F(ErrorJournalTest, AttachingAgainKeepsOneJournalPerSource) {
    const auto first = attach(dir.path(), "attach-test");
    // The same folder and source give back the existing journal, even with other secrets; a
    // different folder gives a new one.
    const auto again = attach(dir.path(), "attach-test", {"s3cret"});
    EXPECT_EQ(first, again);
    test::TempDir elsewhere;
    const auto moved = attach(elsewhere.path(), "attach-test");
    EXPECT_NE(moved, first);

    // The cast yields null for other kinds of handler. A count of 1 shows that the journal in the
    // new folder replaced the first.
    int count = 0;
    for (const auto& handler : log::logger().handlers()) {
        const auto journal = std::dynamic_pointer_cast<ErrorJournal>(handler);
        count += journal && journal->source() == "attach-test" ? 1 : 0;
    }
    EXPECT_EQ(count, 1);
    // The logger outlives this test, so a journal left attached would receive the records of later
    // tests.
    log::logger().remove_handler(moved);
}

TEST_F(ErrorJournalTest, BatchesStopAtTheLimitAndContinueWhereTheyStopped) {
    fs::create_directories(folder());
    const fs::path older = folder() / "errors-2026-01-01.jsonl";
    const fs::path newer = folder() / "errors-2026-01-02.jsonl";
    // The older file gets 0 to 149 and the newer one 150 to 249, so a batch of 200 ends 50 lines
    // into the newer file.
    for (int i = 0; i < 250; ++i) {
        append(i < 150 ? older : newer, fmt::format("{{\"n\":{}}}\n", i));
    }

    // The newer file is passed first on purpose: records must come oldest first whatever the order
    // of the paths.
    const JournalBatch first = read_batch({newer, older}, {});
    ASSERT_EQ(first.records.size(), 200U);
    EXPECT_EQ(first.records.front()["n"], 0);
    EXPECT_EQ(first.records.back()["n"], 199);
    EXPECT_EQ(first.positions.at(older.string()), fs::file_size(older));

    const JournalBatch second = read_batch({older, newer}, first.positions);
    ASSERT_EQ(second.records.size(), 50U);
    EXPECT_EQ(second.records.front()["n"], 200);
    EXPECT_TRUE(read_batch({older, newer}, second.positions).records.empty());
}

TEST_F(ErrorJournalTest, CorruptLinesArePassedAndIncompleteOnesWait) {
    fs::create_directories(folder());
    const fs::path path = folder() / "errors-2026-01-01.jsonl";
    // Three lines yield no record: invalid JSON, an array instead of an object, and a line over
    // the limit. The last line has no newline yet.
    append(path, "not json\n[1,2]\n{\"n\":1}\n" + std::string(JOURNAL_LINE_LIMIT + 10, 'x') +
                     "\n{\"n\":2}\n{\"n\":");

    const JournalBatch first = read_batch({path}, {});
    ASSERT_EQ(first.records.size(), 2U);
    EXPECT_EQ(first.records[1]["n"], 2);
    // The position stops before the 5 bytes of the unfinished line, so the next batch reads it
    // whole once the rest is appended.
    EXPECT_EQ(first.positions.at(path.string()), fs::file_size(path) - 5);

    append(path, "3}\n");
    const JournalBatch second = read_batch({path}, first.positions);
    ASSERT_EQ(second.records.size(), 1U);
    EXPECT_EQ(second.records[0]["n"], 3);
}

TEST_F(ErrorJournalTest, AFileShorterThanItsPositionIsReadFromTheStart) {
    fs::create_directories(folder());
    const fs::path path = folder() / "errors-2026-01-01.jsonl";
    append(path, "{\"n\":1}\n");
    // The file has 8 bytes, so position 4096 cannot belong to its present content; reading
    // restarts at 0 and ends at 8.
    const JournalBatch batch = read_batch({path}, {{path.string(), 4096}});
    ASSERT_EQ(batch.records.size(), 1U);
    EXPECT_EQ(batch.positions.at(path.string()), fs::file_size(path));
}

}  // namespace
}  // namespace tarvel::core
