/*
 * Tests the daily log files: switching at UTC midnight, deleting expired files, batching, closing,
 * and the choice of handlers made by init_logging(). Most tests attach a DailyLogHandler driven by
 * a FakeClock, write through the process-wide logger, move the clock and then read the files back.
 * The init_logging() tests use the real clock and look at which handlers were added to the logger.
 * Because that logger is shared by the whole process, the fixture records its level and handlers
 * before each test and takes out what the test added afterwards.
 */
#include "core/runtime/logging.hpp"
#include "support/test_clock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono;
using test::read_file;
using test::TempDir;
using test::write_file;

// The shape of one written line: date, time with three digits of milliseconds, level in capitals,
// then the text. Interleaved output from two threads would break this pattern.
const std::regex RECORD_LINE(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - [A-Z]+ - .*)");

system_clock::time_point utc(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
    return sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss};
}

// Retention goes by modification time, so tests age a file here instead of waiting. Any later
// write to the file makes it recent again, so this has to come after the last write.
void set_mtime(const fs::path& path, system_clock::time_point time) {
    fs::last_write_time(path, file_clock::from_sys(time));
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream in(read_file(path));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The files this process holds open, as the kernel sees them.
std::set<fs::path> open_files() {
    std::set<fs::path> files;
    std::error_code ec;
    // With an error code, a folder that cannot be opened gives an empty set instead of an
    // exception. A descriptor whose link cannot be read is skipped.
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
        if (const auto target = fs::read_symlink(fd.path(), ec); !ec) {
            files.insert(target);
        }
    }
    return files;
}

// Leaves the process-wide logger as it found it.
class LoggingTest : public ::testing::Test {
  protected:
    // The level is fixed at Info so that information records reach the handlers whatever level the
    // logger had before.
    void SetUp() override {
        saved_level_ = log::logger().level();
        saved_handlers_ = log::logger().handlers();
        log::logger().set_level(log::Level::Info);
        // The kernel reports resolved paths for open descriptors, so the folder must be canonical
        // for open_files() to match paths built from it.
        logs_ = fs::canonical(dir_.path()) / "logs";
        fs::create_directory(logs_);
    }
    // Handlers are told apart by pointer: those absent from the list saved in SetUp() are removed
    // and closed, which releases their files in the temporary folder, and the saved ones stay
    // attached.
    void TearDown() override {
        for (const auto& handler : log::logger().handlers()) {
            if (std::find(saved_handlers_.begin(), saved_handlers_.end(), handler) ==
                saved_handlers_.end()) {
                log::logger().remove_handler(handler);
                handler->close();
            }
        }
        log::logger().set_level(saved_level_);
    }
    std::vector<std::shared_ptr<log::Handler>> added_handlers() const {
        std::vector<std::shared_ptr<log::Handler>> added;
        for (const auto& handler : log::logger().handlers()) {
            if (std::find(saved_handlers_.begin(), saved_handlers_.end(), handler) ==
                saved_handlers_.end()) {
                added.push_back(handler);
            }
        }
        return added;
    }
    // The handler takes its day from the given clock, so moving the clock decides which file is
    // written. The logger shares ownership, so a caller may ignore the returned pointer.
    std::shared_ptr<DailyLogHandler> attach(test::FakeClock& clock) {
        auto handler = std::make_shared<DailyLogHandler>(logs_, clock);
        log::logger().add_handler(handler);
        return handler;
    }

    TempDir dir_;
    fs::path logs_;
    log::Level saved_level_ = log::Level::Warning;
    std::vector<std::shared_ptr<log::Handler>> saved_handlers_;
};

TEST_F(LoggingTest, SwitchesFilesAtUtcMidnightAndClosesTheOldOne) {
    test::FakeClock clock{utc(2024, 5, 14, 23, 59, 59)};
    auto handler = attach(clock);
    log::info("last of the day");
    // One second later it is the next UTC day. Nothing calls maintain() here, so writing the next
    // record must itself notice the change, open the new file and close the old one.
    clock.set(utc(2024, 5, 15));
    log::info("first of the next day");

    const fs::path old_file = logs_ / "tarvel-2024-05-14.log";
    const fs::path new_file = logs_ / "tarvel-2024-05-15.log";
    const auto old_lines = lines_of(old_file);
    const auto new_lines = lines_of(new_file);
    ASSERT_EQ(old_lines.size(), 1u);
    ASSERT_EQ(new_lines.size(), 1u);
    EXPECT_TRUE(old_lines[0].ends_with(" - INFO - last of the day"));
    EXPECT_TRUE(new_lines[0].ends_with(" - INFO - first of the next day"));
    const auto open = open_files();
    EXPECT_EQ(open.count(old_file), 0u);
    EXPECT_EQ(open.count(new_file), 1u);
}

TEST_F(LoggingTest, SilentHandlerSwitchesDayAndDeletesExpiredFilesInOnePass) {
    const auto start = utc(2024, 5, 14, 12);
    const fs::path nearly_expired = logs_ / "tarvel-2024-02-15.log";
    const fs::path recent = logs_ / "tarvel-2024-05-01.log";
    write_file(nearly_expired, "x\n");
    write_file(recent, "x\n");
    // The file is 89 days old at the start and survives the handler's creation. Two days later it
    // is 91 days old and must go, while the other file has only reached 15 days.
    set_mtime(nearly_expired, start - days(89));
    set_mtime(recent, start - days(13));

    test::FakeClock clock{start};
    auto handler = attach(clock);
    ASSERT_TRUE(fs::exists(nearly_expired));

    // No record is logged after the clock moves, so maintain() alone has to open the file for 16
    // May, release the one for 14 May and delete what has expired.
    clock.set(start + days(2));
    handler->maintain();
    EXPECT_FALSE(fs::exists(nearly_expired));
    EXPECT_TRUE(fs::exists(recent));
    EXPECT_TRUE(fs::exists(logs_ / "tarvel-2024-05-16.log"));
    EXPECT_EQ(open_files().count(logs_ / "tarvel-2024-05-14.log"), 0u);
}

TEST_F(LoggingTest, MaintainWithAnExplicitTimeNeverDeletesTheOpenFile) {
    const auto start = utc(2024, 5, 14, 12);
    test::FakeClock clock{start};
    auto handler = attach(clock);
    const fs::path open_file = logs_ / "tarvel-2024-05-14.log";
    log::info("still in use");
    // By age alone the file would now be deleted, so only the fact that it is open protects it.
    // Were it unlinked on Linux, the handler could go on writing without an error and the later
    // record would vanish with the file.
    set_mtime(open_file, start - days(200));

    handler->maintain(start + hours(1));
    ASSERT_TRUE(fs::exists(open_file));
    log::info("written after the retention pass");
    EXPECT_EQ(lines_of(open_file).size(), 2u);
}

TEST_F(LoggingTest, AppendsToAnExistingDayFileInTheRecordFormat) {
    test::FakeClock clock{utc(2024, 5, 14, 8)};
    write_file(logs_ / "tarvel-2024-05-14.log", "earlier run\n");
    auto handler = attach(clock);
    // Calling emit() directly gives the record a known time: 45 milliseconds must appear as
    // ",045". The two bytes of the accented letter have to pass through unchanged.
    handler->emit(
        {log::Level::Warning, utc(2024, 5, 14, 8) + milliseconds(45), "caf\xc3\xa9 open"});

    const auto lines = lines_of(logs_ / "tarvel-2024-05-14.log");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier run");
    EXPECT_TRUE(std::regex_match(lines[1], RECORD_LINE)) << lines[1];
    EXPECT_NE(lines[1].find(",045 - WARNING - caf\xc3\xa9 open"), std::string::npos) << lines[1];
}

TEST_F(LoggingTest, ThreadsLoggingAcrossMidnightLoseNoRecordAndMixNoLines) {
    test::FakeClock clock{utc(2024, 5, 14, 23, 59, 59)};
    auto handler = attach(clock);
    constexpr int THREADS = 4;
    constexpr int RECORDS = 200;
    std::vector<std::jthread> writers;
    for (int t = 0; t < THREADS; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < RECORDS; ++i) {
                log::info("writer {} record {}", t, i);
            }
        });
    }
    // The day changes while the writers may still be running, so the split between the two files
    // differs from run to run. Only the total is fixed: 4 threads times 200 records make 800
    // lines.
    clock.set(utc(2024, 5, 15));
    // Destroying a std::jthread joins it, so every writer has finished before the files are read.
    writers.clear();

    auto lines = lines_of(logs_ / "tarvel-2024-05-14.log");
    const auto next_day = lines_of(logs_ / "tarvel-2024-05-15.log");
    lines.insert(lines.end(), next_day.begin(), next_day.end());
    EXPECT_EQ(lines.size(), static_cast<size_t>(THREADS * RECORDS));
    for (const auto& line : lines) {
        ASSERT_TRUE(std::regex_match(line, RECORD_LINE)) << line;
    }
}

// A batch's information records reach the file together: before the next warning, at
// a switch of the day into the old day's file, or at the batch's end. Outside a batch
// each record is written at once, and a long batch writes before it ends.
TEST_F(LoggingTest, InformationRecordsOfABatchWaitForAWarningTheDaySwitchOrTheBatchEnd) {
    test::FakeClock clock{utc(2024, 5, 14, 23, 59)};
    attach(clock);
    const fs::path today = logs_ / "tarvel-2024-05-14.log";
    const fs::path tomorrow = logs_ / "tarvel-2024-05-15.log";
    // Gives the text after the first " - ", which drops the timestamp and leaves, for example,
    // "INFO - first". A line that is not there gives an empty string, so the comparison fails
    // instead of reading past the end.
    const auto ending = [](const fs::path& file, std::size_t line) {
        const auto lines = lines_of(file);
        return line < lines.size() ? lines[line].substr(lines[line].find(" - ") + 3) : "";
    };
    {
        const log::Batch batch;
        log::info("first");
        log::info("second");
        EXPECT_TRUE(lines_of(today).empty());
        // The warning pushes out the two waiting records ahead of itself, so the file goes from no
        // lines to three and keeps their order.
        log::warning("third");
        EXPECT_EQ(lines_of(today).size(), 3u);
        EXPECT_EQ(ending(today, 0), "INFO - first");
        EXPECT_EQ(ending(today, 2), "WARNING - third");
        log::info("fourth");
        clock.set(utc(2024, 5, 15));
        // This record triggers the switch of the day. The waiting "fourth" must land in the old
        // file first, while "fifth" itself stays in the batch and the new file has no lines yet.
        log::info("fifth");
        EXPECT_EQ(ending(today, 3), "INFO - fourth");
        EXPECT_TRUE(lines_of(tomorrow).empty());
    }
    EXPECT_EQ(ending(tomorrow, 0), "INFO - fifth");
    log::info("sixth");
    EXPECT_EQ(ending(tomorrow, 1), "INFO - sixth");

    const log::Batch batch;
    const std::string long_text(100, 'x');
    // Tomorrow's file holds two lines at this point, and the loop ends as soon as it grows. The
    // limit of 2000 keeps the test finite if the batch never writes early, and the checks below
    // then fail.
    for (int i = 0; i < 2000 && lines_of(tomorrow).size() == 2; ++i) {
        log::info("{}", long_text);
    }
    EXPECT_GT(lines_of(tomorrow).size(), 2u);
    EXPECT_LT(lines_of(tomorrow).size(), 2000u);
}

TEST_F(LoggingTest, CloseReleasesTheFileAndDropsLaterRecords) {
    test::FakeClock clock{utc(2024, 5, 14, 8)};
    auto handler = attach(clock);
    const fs::path file = logs_ / "tarvel-2024-05-14.log";
    log::info("before close");
    // The closed handler stays attached to the logger, so it still receives the next record and
    // must drop it. Even a new day and a call of maintain() may not make it open a file again.
    handler->close();
    log::info("after close");
    clock.set(utc(2024, 5, 20));
    handler->maintain();

    EXPECT_EQ(lines_of(file).size(), 1u);
    EXPECT_EQ(open_files().count(file), 0u);
    EXPECT_FALSE(fs::exists(logs_ / "tarvel-2024-05-20.log"));
}

TEST(CleanupLogs, DeletesOnlyExpiredLogFilesDirectlyInTheFolder) {
    TempDir dir;
    const auto now = utc(2024, 5, 14, 12);
    // A file goes only if its name ends in ".log" and it is too old: 91 days is past the limit, 89
    // is not. "active.log" is old enough as well, but is kept because it is passed to
    // cleanup_logs() as the file to spare.
    const struct {
        std::string name;
        system_clock::time_point modified;
        bool kept;
    } cases[] = {
        {"tarvel-2024-01-01.log", now - days(91), false},
        {"server-manager.log", now - days(91), false},
        // The name's date is not looked at, only the modification time.
        {"tarvel-2099-01-01.log", now - days(91), false},
        {"tarvel-2000-01-01.log", now - days(89), true},
        {"notes.txt", now - days(400), true},
        {"errors-2024-01-01.jsonl", now - days(400), true},
        {"tarvel.log.1", now - days(400), true},
        {"active.log", now - days(400), true},
    };
    for (const auto& c : cases) {
        write_file(dir / c.name, "x");
        set_mtime(dir / c.name, c.modified);
    }
    // A folder whose name looks like a log file must survive despite its age, and so must an old
    // log file one level further down.
    fs::create_directory(dir / "archive.log");
    set_mtime(dir / "archive.log", now - days(400));
    fs::create_directory(dir / "archive");
    write_file(dir / "archive" / "nested.log", "x");
    set_mtime(dir / "archive" / "nested.log", now - days(400));

    // The spared file is written with an extra "." in its path, so comparing the two paths as
    // plain text would miss it and delete the file.
    cleanup_logs(dir.path(), now, dir / "." / "active.log");
    for (const auto& c : cases) {
        EXPECT_EQ(fs::exists(dir / c.name), c.kept) << c.name;
    }
    EXPECT_TRUE(fs::exists(dir / "archive" / "nested.log"));
    EXPECT_TRUE(fs::is_directory(dir / "archive.log"));
}

TEST(CleanupLogs, MissingFolderIsNoError) {
    TempDir dir;
    EXPECT_NO_THROW(cleanup_logs(dir / "absent"));
}

class InitLoggingTest : public LoggingTest {
  protected:
    // Cutting the system time down to whole days gives the UTC date, which is the date the handler
    // puts in its file names. The real clock is needed since init_logging() is given none.
    std::string today_file() const {
        const year_month_day date{floor<days>(system_clock::now())};
        return fmt::format("tarvel-{:04d}-{:02d}-{:02d}.log", static_cast<int>(date.year()),
                           static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    }
};

TEST_F(InitLoggingTest, SetsUpOneDailyFileBesideTheSettingsFile) {
    const fs::path client = fs::canonical(dir_.path()) / "client";
    fs::create_directories(client / "logs");
    const fs::path expired = client / "logs" / "tarvel-2020-01-01.log";
    write_file(expired, "x");
    set_mtime(expired, system_clock::now() - days(100));

    init_logging(client / "user.ini");
    EXPECT_FALSE(fs::exists(expired));
    const auto added = added_handlers();
    ASSERT_EQ(added.size(), 1u);
    const auto daily = std::dynamic_pointer_cast<DailyLogHandler>(added[0]);
    ASSERT_NE(daily, nullptr);
    EXPECT_EQ(daily->folder(), client / "logs");
    EXPECT_EQ(log::logger().level(), log::Level::Info);
    const fs::path file = client / "logs" / today_file();
    const auto lines = lines_of(file);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], RECORD_LINE)) << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" - INFO - Logging initialized"));

    // The same folder reached through a link is the same folder.
    fs::create_directory_symlink(client, dir_ / "alias");
    // The second call must recognise the folder behind the link and do nothing: no second handler,
    // and no second "Logging initialized" line in the file.
    init_logging(dir_ / "alias" / "." / "user.ini");
    EXPECT_EQ(added_handlers().size(), 1u);
    EXPECT_EQ(lines_of(file).size(), 1u);
}

TEST_F(InitLoggingTest, FallsBackToTheWorkingFolderWhenTheLogFolderCannotBeMade) {
    const fs::path cwd = fs::canonical(dir_.path()) / "cwd";
    fs::create_directory(cwd);
    const fs::path saved_cwd = fs::current_path();
    // The working folder belongs to the whole process, so it is changed only around the call and
    // then put back.
    fs::current_path(cwd);
    // The settings file's own folder does not exist. init_logging() must not create it just to
    // hold logs, and writes its daily file straight into the working folder instead.
    init_logging(dir_ / "missing" / "user.ini");
    fs::current_path(saved_cwd);

    EXPECT_FALSE(fs::exists(dir_ / "missing"));
    const auto added = added_handlers();
    ASSERT_EQ(added.size(), 1u);
    const auto daily = std::dynamic_pointer_cast<DailyLogHandler>(added[0]);
    ASSERT_NE(daily, nullptr);
    EXPECT_EQ(daily->folder(), cwd);
    EXPECT_TRUE(fs::exists(cwd / today_file()));
}

TEST_F(InitLoggingTest, LogsToTheConsoleWhenTheDailyFileCannotBeOpened) {
    const fs::path client = dir_ / "client";
    // A folder where the day's file should be makes the file handler fail.
    fs::create_directories(client / "logs" / today_file());
    // The constructor on its own reports the failure by throwing, so the call below shows that
    // init_logging() handles that error and attaches a console handler in its place.
    EXPECT_THROW(DailyLogHandler{client / "logs"}, OSError);

    ::testing::internal::CaptureStderr();
    init_logging(client / "user.ini");
    const std::string console = ::testing::internal::GetCapturedStderr();

    const auto added = added_handlers();
    ASSERT_EQ(added.size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<log::StreamHandler>(added[0]), nullptr);
    EXPECT_NE(console.find(" - INFO - Logging initialized"), std::string::npos) << console;
}

TEST(JournalHandler, PrefixesEveryLineOfARecordWithItsLevelsPriority) {
    const std::vector<std::pair<log::Level, std::string>> cases{
        {log::Level::Debug, "<7>"}, {log::Level::Info, "<6>"},     {log::Level::Warning, "<4>"},
        {log::Level::Error, "<3>"}, {log::Level::Critical, "<2>"},
    };
    for (const auto& [level, prefix] : cases) {
        std::ostringstream out;
        JournalHandler journal(out);
        // Each line of the text needs its own prefix, since the journal takes every line of a
        // service's output as a separate entry. At level Error the result is "<3>first", then
        // "<3>second".
        journal.emit({level, system_clock::now(), "first\nsecond"});
        EXPECT_EQ(out.str(), prefix + "first\n" + prefix + "second\n");
    }
}

// Only the journal stream that systemd names in JOURNAL_STREAM counts; a service whose
// output goes anywhere else logs as before.
TEST_F(InitLoggingTest, AddsTheJournalOnceWhereTheStandardOutputIsTheJournal) {
    const fs::path client = fs::canonical(dir_.path()) / "client";
    fs::create_directories(client);
    ::testing::internal::CaptureStdout();
    // The capture started above redirects standard output, so its device and inode must be read
    // after that. This pair is what JOURNAL_STREAM has to name.
    struct stat output {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &output), 0);
    {
        // With the inode one too high the variable names some other stream, so only the daily
        // handler may be added.
        test::ScopedEnv journal("JOURNAL_STREAM",
                                fmt::format("{}:{}", output.st_dev, output.st_ino + 1));
        init_logging(client / "user.ini");
        EXPECT_EQ(added_handlers().size(), 1u);
    }
    // Running the fixture's steps by hand removes the first daily handler. Otherwise the next
    // init_logging() would find that folder already being logged to and add nothing. SetUp() can
    // run twice, because creating a folder that exists is no error.
    TearDown();
    SetUp();

    test::ScopedEnv journal("JOURNAL_STREAM", fmt::format("{}:{}", output.st_dev, output.st_ino));
    init_logging(client / "user.ini");
    fs::create_directories(dir_ / "other");
    // Another folder is not covered by the check for a repeated folder, so this call must notice
    // by itself that the journal is already attached.
    init_logging(dir_ / "other" / "user.ini");
    log::warning("A warning for the journal");
    const std::string written = ::testing::internal::GetCapturedStdout();
    const auto added = added_handlers();
    EXPECT_EQ(std::count_if(added.begin(), added.end(),
                            [](const auto& h) {
                                return std::dynamic_pointer_cast<JournalHandler>(h) != nullptr;
                            }),
              1);
    // Journal lines carry only the priority and the text, without the time and level name found in
    // the daily file.
    EXPECT_NE(written.find("<6>Logging initialized\n"), std::string::npos) << written;
    EXPECT_NE(written.find("<4>A warning for the journal\n"), std::string::npos) << written;
}

}  // namespace
}  // namespace tarvel::core
