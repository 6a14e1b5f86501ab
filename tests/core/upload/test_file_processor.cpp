/*
 * Exercises a processor that moves documents from watched upload folders into a staging folder
 * with a record beside each, and later moves accepted ones into a dated backup tree. The tests
 * work on real files below a temporary directory, while a fake clock decides how old a file seems.
 * A typical test creates a watched folder, writes documents into it, runs a collecting pass and
 * perhaps a backup, then checks the disk, the log and the reports. Tests about back-off, repeated
 * listings or reports keep one processor across their passes, since that state lives in the
 * object. Hooks that the processor calls while settling, after listing and after a backup move let
 * a test change the tree in the middle of an operation.
 */
#include "core/upload/file_processor.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "core/upload/accepted_journal.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/fuse_mount.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "support/tmpfs_mount.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::local_time;
using test::LogCapture;
using test::read_file;
using test::write_file;

// 2024-05-14 14:05:09.123456 local time.
system_clock::time_point fixed_now() {
    // The microseconds fill the six-digit part of folder names and staging times, so a lost or
    // shortened fraction would show in the expected patterns.
    return local_time(2024, 5, 14, 14, 5, 9) + 123456us;
}

// Shared setup for the processor tests. Members are built in the order they are declared, so tree
// must stay above base, which is a path inside it.
class FileProcessorTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    test::TempDir tree;
    fs::path base = tree / "Brovik";
    // The clock moves on by one microsecond as it is read, so two folder names made in a row
    // differ. That is why most expectations match the fraction with a pattern of six digits
    // instead of a fixed number.
    test::FakeClock clock{fixed_now(), 1us};
    std::unique_ptr<ConfigFact> config;

    void SetUp() override { configure({}); }

    // Destroys the previous config object and builds a new one, so a reference into the old one
    // must not be used afterwards. Tests that need other settings call this first and build their
    // processor after it.
    void configure(const std::map<std::string, std::string>& settings) {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->set("DIRECTORIES", "base_dir", base.string());
        for (const auto& [key, value] : settings) {
            // The section follows from how the key begins: temp_dir_name and backup_dir_name go to
            // DIRECTORIES, while allowed_extensions goes to SETTINGS. So does days_to_keep_backup,
            // which contains "backup" but does not start with it. A new key with one of these
            // beginnings lands in DIRECTORIES too.
            config->set(
                key.starts_with("temp") || key.starts_with("backup") ? "DIRECTORIES" : "SETTINGS",
                key, value);
        }
    }
    // Each call gives a new processor with no memory of earlier passes. A test that relies on what
    // a former pass learned has to keep the returned object in a variable.
    FileProcessor processor() { return FileProcessor(*config, clock); }

    // The last folder name becomes the category: files from FTPS/Out/Scans are staged below
    // temp/Scans and backed up below the day's Scans folder.
    fs::path watched(const std::string& name) {
        const fs::path folder = base / "FTPS" / "Out" / name;
        fs::create_directories(folder);
        return folder;
    }
    // A document whose content is its own path, last written age before now.
    fs::path document(const fs::path& path, system_clock::duration age = 2min) {
        // With its own path as content, a file that was moved or renamed still tells where it came
        // from, so later checks can tell two files of the same name apart.
        write_file(path, path.string());
        // The default age of two minutes is past the 60 second delay, so a document is ready
        // unless a test says otherwise. A negative age gives a time in the future.
        fs::last_write_time(path, std::chrono::file_clock::from_sys(clock.now() - age));
        return path;
    }
    fs::path temp() const { return base / "System" / "temp"; }
    // The date is the day of fixed_now(); a change there has to be repeated here and in the
    // literal dates of the tests.
    fs::path unsupported_day() const { return base / "Unsupported Files" / "2024-05-14"; }
};

// The delay ends at exactly 60 seconds: a file of 59 seconds waits, one of 60 is taken. A time 5
// seconds in the future counts as not ready in a timed pass, yet a manual pass takes it.
TEST_F(FileProcessorTest, ReadinessFollowsTheAgeDelayUnlessTheCycleIsManual) {
    struct Case {
        system_clock::duration age;
        bool manual;
        bool staged;
    };
    const std::vector<Case> cases{
        {59s, false, false}, {59s, true, true},   {60s, false, true},
        {60s, true, true},   {-5s, false, false}, {-5s, true, true},
    };
    auto files = processor();
    // The wait returns at once, since nothing here changes a file while a manual pass settles.
    files.settle = [](std::chrono::milliseconds) {};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "case " << i);
        // A folder per case keeps a file that one case leaves behind, such as the 59 second one of
        // the first, out of the count of the next.
        const fs::path folder = watched("Case" + std::to_string(i));
        const fs::path file = document(folder / "a.pdf", cases[i].age);

        const auto staged = files.collect_ready_files({folder}, cases[i].manual);

        EXPECT_EQ(staged.size(), cases[i].staged ? 1u : 0u);
        EXPECT_EQ(fs::exists(file), !cases[i].staged);
    }
}

// A manual pass still skips the age delay, but a young file that grows or is rewritten
// while the pass settles waits for the next one: a producer that appends in steps must
// not have its file uploaded in fragments.
TEST_F(FileProcessorTest, AManualPassTakesAYoungFileOnlyWhenItStaysUnchangedOverTheSettle) {
    // Four files cover the outcomes: one past its delay, one young and left alone, one young that
    // grows and one young whose time changes.
    const fs::path folder = watched("Docs");
    document(folder / "old.pdf");
    document(folder / "still.pdf", 10s);
    const fs::path growing = document(folder / "growing.pdf", 10s);
    const fs::path touched = document(folder / "touched.pdf", 10s);
    auto files = processor();
    std::vector<std::chrono::milliseconds> settles;
    files.settle = [&](std::chrono::milliseconds time) {
        settles.push_back(time);
        // The changes come only during the first wait. The second pass then sees both files stand
        // still and can take them.
        if (settles.size() == 1) {
            std::ofstream(growing, std::ios::app) << " and more";
            // The append stamps the file with the real time, so its age is put back to about 10
            // seconds. What mainly shows the change is then the size, whereas touched.pdf below
            // keeps its size and changes only its time.
            fs::last_write_time(growing, std::chrono::file_clock::from_sys(clock.now() - 10s));
            fs::last_write_time(touched, std::chrono::file_clock::from_sys(clock.now() - 5s));
        }
    };

    const auto first = files.collect_ready_files({folder}, true);

    // Three young files cause a single wait: the pass settles once for all of them, not once per
    // file.
    EXPECT_EQ(settles, std::vector<std::chrono::milliseconds>{SETTLE_TIME});
    std::vector<std::string> names;
    for (const auto& path : first) {
        names.push_back(path.filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"old.pdf", "still.pdf"}));
    EXPECT_EQ(test::files_below(folder), (std::vector<std::string>{"growing.pdf", "touched.pdf"}));

    const auto second = files.collect_ready_files({folder}, true);
    EXPECT_EQ(second.size(), 2u) << "unchanged over the second settle";
    EXPECT_EQ(read_file(temp() / "Docs" / "growing.pdf"), growing.string() + " and more");

    // Without a young file, and in a timed pass, nothing waits.
    document(folder / "later.pdf");
    // Only a two minute old file is left in the folder, so this manual pass has nothing to settle
    // for.
    EXPECT_EQ(files.collect_ready_files({folder}, true).size(), 1u);
    document(folder / "young.pdf", 10s);
    EXPECT_TRUE(files.collect_ready_files({folder}, false).empty());
    // The two waits are those of the first and second manual pass; neither of the last two passes
    // added one.
    EXPECT_EQ(settles.size(), 2u);
}

TEST_F(FileProcessorTest, NamesDecideBetweenStagingTheUnsupportedTreeAndStayingPut) {
    // The list is read leniently: spaces around an item, a leading dot, letter case and empty
    // items do not matter, which leaves pdf, dx_ and txt as the allowed endings.
    configure({{"allowed_extensions", " PDF, .Dx_ ,,txt "}});
    const fs::path folder = watched("Scans");
    // The temporary ending is matched by exact case. notes.tmp is left where it is, as a file
    // still being written, while report.TMP goes through the extension check, which lowers it to
    // .tmp and finds it not allowed.
    document(folder / "report.TMP");
    document(folder / "notes.tmp");
    document(folder / "scan");
    // The ending .dx_ is allowed here, but there is no invoice.pdf for this companion to belong
    // to, so it leaves as dangling and not as an unsupported extension.
    document(folder / "invoice.pdf.dx_");
    // This document and B.PDF.dx_ below belong together: the match between a companion and its
    // document ignores both the retry marker and letter case.
    document(folder / "retry2__b.pdf");
    document(folder / "B.PDF.dx_");
    document(folder / "letter.docx");
    document(folder / "c.txt");

    const auto staged = processor().collect_ready_files({folder});

    EXPECT_EQ(test::files_below(folder, test::Links::List), std::vector<std::string>{"notes.tmp"});
    std::vector<std::string> names;
    for (const auto& path : staged) {
        names.push_back(path.lexically_relative(temp()).string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names,
              (std::vector<std::string>{"Scans/B.PDF.dx_", "Scans/c.txt", "Scans/retry2__b.pdf"}));
    struct Expected {
        std::string file;
        std::string reason;
        std::string extension;
    };
    const std::vector<Expected> expected{
        {"report.TMP", "unsupported_extension", ".tmp"},
        {"scan", "unsupported_extension", ""},
        {"invoice.pdf.dx_", "dangling_dx_file", ".dx_"},
        {"letter.docx", "unsupported_extension", ".docx"},
    };
    const auto moved = test::files_below(unsupported_day() / "Scans", test::Links::List);
    // Each unsupported file gets a folder of its own that holds the file and a metadata.json, so
    // four files make eight entries.
    ASSERT_EQ(moved.size(), 2 * expected.size()) << testing::PrintToString(moved);
    for (const auto& want : expected) {
        SCOPED_TRACE(want.file);
        // The folder name ends in microseconds that the test does not know beforehand, so the
        // entry is found by its file name.
        const auto it = std::find_if(moved.begin(), moved.end(), [&](const std::string& path) {
            return fs::path(path).filename() == want.file;
        });
        ASSERT_NE(it, moved.end());
        const fs::path folder_of_file = unsupported_day() / "Scans" / fs::path(*it).parent_path();
        // The folder is named after the text before the first dot, so invoice.pdf.dx_ gives
        // "invoice". For "scan" the search finds no dot, and substr with npos keeps the whole
        // name.
        EXPECT_TRUE(std::regex_match(
            folder_of_file.filename().string(),
            std::regex(want.file.substr(0, want.file.find('.')) + "_14-05-09_[0-9]{6}")));
        // The whole text is compared, which fixes the order of the members, the indent of four
        // spaces and the missing newline at the end. The extension is recorded in lower case with
        // its dot, or as empty text when the name has none.
        EXPECT_EQ(read_file(folder_of_file / "metadata.json"),
                  "{\n"
                  "    \"filename\": \"" +
                      want.file +
                      "\",\n"
                      "    \"original_path\": \"" +
                      (folder / want.file).string() +
                      "\",\n"
                      "    \"move_timestamp\": \"2024-05-14 14:05:09\",\n"
                      "    \"reason\": \"" +
                      want.reason +
                      "\",\n"
                      "    \"extension\": \"" +
                      want.extension + "\"\n}");
    }
}

// Without a setting the built-in list applies, in which .dx_ is missing: a companion is turned
// away even with its document beside it. A list made only of separators names no extension and
// therefore restricts nothing.
TEST_F(FileProcessorTest, BuiltInListHoldsNoCompanionEndingAndAnOnlyCommaListAllowsEverything) {
    const fs::path folder = watched("Docs");
    document(folder / "a.pdf");
    document(folder / "a.pdf.dx_");
    document(folder / "scan");
    EXPECT_EQ(processor().collect_ready_files({folder}).size(), 1u);
    // Two files were moved, each with its metadata.json, which makes four entries.
    EXPECT_EQ(test::files_below(unsupported_day() / "Docs", test::Links::List).size(), 4u)
        << "the companion and 'scan'";

    // Not even an extension is required now: "scan" has none and is staged all the same.
    configure({{"allowed_extensions", ","}});
    const fs::path other = watched("Other");
    document(other / "scan");
    document(other / "odd.weird");
    EXPECT_EQ(processor().collect_ready_files({other}).size(), 2u);
}

// The notice sums over all folders of a pass: two files from Docs and one from More give a count
// of 3. The separate log line names each moved file.
TEST_F(FileProcessorTest, SkippedFilesRaiseOneNoticeWithTheirCount) {
    LogCapture logs;
    const fs::path folder = watched("Docs");
    document(folder / "one.exe");
    document(folder / "two.exe");
    const fs::path second = watched("More");
    document(second / "three");

    processor().collect_ready_files({folder, second});

    EXPECT_TRUE(logs.has(log::Level::Info,
                         "[notification] Unsupported Files Skipped: 3 file(s) skipped "
                         "(unsupported format)."));
    EXPECT_TRUE(
        logs.has(log::Level::Info, "Moving file with disallowed extension .exe to Unsupported: " +
                                       (folder / "one.exe").string()));

    // The language is switched before a new processor is built, and the notice comes out
    // translated. Its count is 1, not 4, as it covers only the files of this pass.
    config->set_language("nl");
    document(folder / "four.exe");
    processor().collect_ready_files({folder});
    EXPECT_TRUE(logs.has(log::Level::Info,
                         "[notification] Niet-ondersteunde bestanden overgeslagen: 1 bestand(en) "
                         "overgeslagen (niet-ondersteund formaat)."));
}

// Both folders end in Scans, so their files compete for the same names in one staging folder. The
// folder given first keeps the plain names.
TEST_F(FileProcessorTest, SameNamesFromTwoWatchedFoldersOfOneCategoryGetCounterNames) {
    const fs::path ftps = watched("Scans");
    const fs::path uploads = base / "Upload Folders" / "Scans";
    document(ftps / "a.pdf");
    document(uploads / "a.pdf");
    document(ftps / "a.b.pdf");
    document(uploads / "a.b.pdf");

    const auto staged = processor().collect_ready_files({ftps, uploads});

    // The counter goes before the first dot, so a.b.pdf becomes a_1.b.pdf and not a.b_1.pdf. Each
    // record follows the final name of its file, so a_1.pdf has a_1.pdf.metadata.
    EXPECT_EQ(test::files_below(temp(), test::Links::List),
              (std::vector<std::string>{"Scans/a.b.pdf", "Scans/a.b.pdf.metadata", "Scans/a.pdf",
                                        "Scans/a.pdf.metadata", "Scans/a_1.b.pdf",
                                        "Scans/a_1.b.pdf.metadata", "Scans/a_1.pdf",
                                        "Scans/a_1.pdf.metadata"}));
    // The content is the source path, which shows that the renamed file is the one from the second
    // folder and that the first was not overwritten.
    EXPECT_EQ(read_file(temp() / "Scans" / "a_1.pdf"), (uploads / "a.pdf").string());
    EXPECT_EQ(read_file(temp() / "Scans" / "a.pdf"), (ftps / "a.pdf").string());
    // The staging record is compact JSON on one line with microseconds in its time, unlike the
    // indented metadata.json of the backup and unsupported trees, whose time stops at seconds.
    EXPECT_TRUE(
        std::regex_match(read_file(temp() / "Scans" / "a_1.pdf.metadata"),
                         std::regex("\\{\"original_path\":\"" + (uploads / "a.pdf").string() +
                                    "\",\"staged_at\":\"2024-05-14 14:05:09\\.[0-9]{6}\"\\}")));
    // The records are not counted among the staged files: there are eight entries on disk but four
    // results.
    EXPECT_EQ(staged.size(), 4u);
}

TEST_F(FileProcessorTest, StagingRecordKeepsTheNameWithoutMarkerAndEscapesNonAscii) {
    // The bytes c3 a9 are one accented letter in UTF-8. A hex escape in C++ runs on for as long as
    // hex digits follow, so a letter from a to f straight after one of these would become part of
    // it.
    const fs::path folder = watched("Caf\xc3\xa9");
    document(folder / "retry1__r\xc3\xa9sum\xc3\xa9.pdf");

    const auto staged = processor().collect_ready_files({folder});

    ASSERT_EQ(staged.size(), 1u);
    // The retry marker stays in the name of the staged file; only the record below leaves it out,
    // so that it names the document as it is known to its user.
    EXPECT_EQ(staged[0].filename(), "retry1__r\xc3\xa9sum\xc3\xa9.pdf");
    const std::string text = read_file(staging_record_path(staged[0]));
    // The raw text is searched here, because parsing the record would turn the escapes back into
    // letters and hide whether they were written.
    EXPECT_NE(text.find("Caf\\u00e9/r\\u00e9sum\\u00e9.pdf\""), std::string::npos) << text;
    const auto record = read_record(staging_record_path(staged[0]));
    ASSERT_TRUE(record) << text;
    ASSERT_EQ(record->size(), 2u) << text;
    EXPECT_EQ(record->begin().key(), "original_path");
    EXPECT_EQ(text_member(*record, "original_path"),
              (fs::absolute(folder) / "r\xc3\xa9sum\xc3\xa9.pdf").string());
    const auto staged_at = text_member(*record, "staged_at");
    ASSERT_TRUE(staged_at) << text;
    EXPECT_TRUE(std::regex_match(*staged_at, std::regex(R"(2024-05-14 14:05:09\.\d{6})")))
        << *staged_at;
}

// The subfolders of a document are kept in staging but dropped in the backup, where the file lies
// directly below its category in a folder of its own. The full source path survives in the
// metadata.
TEST_F(FileProcessorTest, NestedFilesStageBelowTheirCategoryAndBackUpWithoutSubfolders) {
    LogCapture logs;
    const fs::path folder = watched("Scans");
    document(folder / "2024" / "05" / "x.pdf");
    // Written without document(), which would put the path into it: this file has to be empty. It
    // is staged and backed up like any other and only causes a warning.
    write_file(folder / "2024" / "05" / "empty.pdf", "");
    fs::last_write_time(folder / "2024" / "05" / "empty.pdf",
                        std::chrono::file_clock::from_sys(clock.now() - 5min));
    auto files = processor();

    const auto staged = files.collect_ready_files({folder});
    ASSERT_EQ(staged.size(), 2u);
    EXPECT_TRUE(fs::exists(temp() / "Scans" / "2024" / "05" / "x.pdf"));
    EXPECT_EQ(files.get_category(temp() / "Scans" / "2024" / "05" / "x.pdf"), "Scans");

    files.backup_files(staged.paths());

    const fs::path day = base / "backup" / "2024-05-14" / "Scans";
    const auto backed_up = test::files_below(day, test::Links::List);
    ASSERT_EQ(backed_up.size(), 4u) << testing::PrintToString(backed_up);
    // The four entries come in sorted order: the file of the empty_ folder, its metadata.json,
    // then metadata.json and x.pdf of the x_ folder. Index 2 therefore leads to the folder of
    // x.pdf, and index 0, used below, to empty.pdf.
    const fs::path x = day / fs::path(backed_up[2]).parent_path();
    EXPECT_TRUE(std::regex_match(backed_up[2], std::regex("x_14-05-09_[0-9]{6}/metadata\\.json")));
    EXPECT_EQ(read_file(x / "x.pdf"), (folder / "2024" / "05" / "x.pdf").string());
    EXPECT_EQ(read_file(x / "metadata.json"),
              "{\n    \"filename\": \"x.pdf\",\n    \"original_path\": \"" +
                  (folder / "2024" / "05" / "x.pdf").string() +
                  "\",\n    \"backup_timestamp\": \"2024-05-14 14:05:09\",\n"
                  "    \"status\": \"success\"\n}");
    // The staging records have to go with their files: one left behind would also keep the folders
    // above it from being pruned.
    EXPECT_TRUE(test::files_below(temp(), test::Links::List).empty());
    EXPECT_FALSE(fs::exists(temp() / "Scans")) << "emptied staging folders are pruned";
    EXPECT_TRUE(fs::exists(temp()));
    EXPECT_TRUE(logs.has(log::Level::Warning,
                         "Backed up file has zero size: " +
                             (day / fs::path(backed_up[0]).parent_path() / "empty.pdf").string()));
}

TEST_F(FileProcessorTest, BackupWithoutStagingRecordDropsTheMarkerAndSaysUnknown) {
    // Put straight into staging, so the file has no record beside it that could tell its source.
    write_file(temp() / "Docs" / "retry2__a.pdf", "doc");
    auto files = processor();

    // gone.pdf does not exist. It is passed over without an exception and leaves no folder in the
    // backup, as the count of two entries below shows.
    files.backup_files({temp() / "Docs" / "retry2__a.pdf", temp() / "Docs" / "gone.pdf"});

    const auto backed_up =
        test::files_below(base / "backup" / "2024-05-14" / "Docs", test::Links::List);
    ASSERT_EQ(backed_up.size(), 2u);
    // The marker retry2__ is removed from the name, which matters most here: with no record, the
    // file name is all that is left of the document's origin.
    EXPECT_EQ(fs::path(backed_up[0]).filename(), "a.pdf");
    const auto record = read_record(base / "backup" / "2024-05-14" / "Docs" /
                                    fs::path(backed_up[1]).parent_path() / "metadata.json");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("original_path"), "Unknown");
}

TEST_F(FileProcessorTest, RetentionRemovesOnlyDateFoldersBeforeTheCutoff) {
    // With 14 May as today and 7 days to keep, the folders of 6 and 7 May go and the one of 8 May
    // is the oldest that stays.
    configure({{"days_to_keep_backup", "7"}});
    const fs::path root = base / "backup";
    // The last three names are no dates: one is a word, one has a month 13, and one a 30 February.
    // They must be kept, since the cleanup may remove only what it can read as a day.
    for (const auto* name : {"2024-05-06", "2024-05-07", "2024-05-08", "2024-05-14", "old",
                             "2024-13-01", "2024-02-30"}) {
        write_file(root / name / "Docs" / "a_1" / "a.pdf", "doc");
    }
    // An old enough date in the name is not sufficient; a plain file with such a name is left
    // alone.
    write_file(root / "2023-01-01", "a plain file");

    EXPECT_EQ(processor().cleanup_old_backups(), 2);

    std::vector<std::string> left;
    // A directory iterator gives its entries in no fixed order, so the names are sorted before
    // they are compared.
    for (const auto& entry : fs::directory_iterator(root)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"2023-01-01", "2024-02-30", "2024-05-08",
                                              "2024-05-14", "2024-13-01", "old"}));
}

// Covers a hidden folder at the top, a hidden file, a hidden folder further down, a link to a file
// and a link to a folder. Each could lead to a document with an allowed extension, so only the
// hidden name or the link can be the reason to pass it over.
TEST_F(FileProcessorTest, HiddenPathsAndLinksAreNeverListed) {
    test::TempDir outside;
    write_file(outside / "secret.pdf", "outside");
    write_file(outside / "folder" / "inner.pdf", "outside");
    const fs::path folder = watched("Docs");
    document(folder / ".git" / "objects" / "a.pdf");
    document(folder / ".hidden.pdf");
    document(folder / "sub" / ".cache" / "b.pdf");
    fs::create_symlink(outside / "secret.pdf", folder / "link.pdf");
    fs::create_directory_symlink(outside / "folder", folder / "linked");
    document(folder / "sub" / "real.pdf");
    // A snapshot of the folder before the pass. Afterwards it must be the same but for
    // sub/real.pdf, so nothing that was passed over may have been moved or removed.
    const auto before = test::files_below(folder, test::Links::List);

    auto files = processor();
    // The count and the collecting pass apply the same rule, so the number that is announced
    // matches what is then staged.
    EXPECT_EQ(files.scan_pending_files({folder}), 1);
    const auto staged = files.collect_ready_files({folder});

    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0], temp() / "Docs" / "sub" / "real.pdf");
    auto expected = before;
    std::erase(expected, "sub/real.pdf");
    EXPECT_EQ(test::files_below(folder, test::Links::List), expected);
    EXPECT_EQ(test::files_below(outside.path(), test::Links::List),
              (std::vector<std::string>{"folder/inner.pdf", "secret.pdf"}));
    // Passed over means untouched: hidden files and links are not treated as unsupported files
    // either.
    EXPECT_FALSE(fs::exists(base / "Unsupported Files"));
}

TEST_F(FileProcessorTest, MissingFolderIsSkippedWithAWarning) {
    LogCapture logs;
    const fs::path folder = watched("Docs");
    document(folder / "a.pdf");

    // The missing folder comes first, so the test also shows that the pass goes on to the folders
    // after it.
    const auto staged = processor().collect_ready_files({base / "FTPS" / "Out" / "Gone", folder});

    EXPECT_EQ(staged.size(), 1u);
    EXPECT_TRUE(logs.has(log::Level::Warning,
                         "Upload directory missing: " + (base / "FTPS/Out/Gone").string()));
}

TEST_F(FileProcessorTest, AFileHeldOpenForWritingByAnotherProcessIsNotStaged) {
    const fs::path folder = watched("Docs");
    const fs::path file = document(folder / "busy.pdf");
    document(folder / "free.pdf");
    const fs::path ready = tree / "writer-ready";
    // The writer is a separate process that keeps the file open until it is ended, as an uploading
    // program would.
    auto writer = std::make_unique<test::ChildProcess>([&] {
        // Opened for appending, so that the content of the file is kept.
        std::ofstream out(file, std::ios::app);
        // Written after the file was opened. Once the parent sees this marker, the descriptor is
        // known to be held, and the test does not depend on which process runs first.
        write_file(ready, "1");
        // pause() returns when a signal has been handled; the loop makes the child wait again
        // instead of ending and closing the file.
        for (;;) {
            pause();
        }
        return 0;
    });
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(ready); }));
    // The time is set back so that the file is old enough, which leaves the open writer as the
    // only reason to hold it back.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(clock.now() - 2min));
    auto files = processor();

    EXPECT_EQ(files.scan_pending_files({folder}), 1);
    const auto staged = files.collect_ready_files({folder});
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].filename(), "free.pdf");
    EXPECT_TRUE(fs::exists(file));

    // Ending the child closes its descriptor. The next pass takes the file without any wait,
    // although the clock has hardly moved.
    writer.reset();
    EXPECT_EQ(files.collect_ready_files({folder}).size(), 1u);
    EXPECT_FALSE(fs::exists(file));
}

// A running processor stops looking at a folder where every file waits for its age
// while nothing in it changes, yet stages each file at the first pass after its age is
// reached, exactly as a look at the whole tree would.
TEST_F(FileProcessorTest, AYoungFileIsStagedWhenOldEnoughThoughNothingInItsFolderChanged) {
    const fs::path folder = watched("Docs");
    document(folder / "a.pdf", 10s);
    document(folder / "sub" / "b.pdf", 40s);
    document(folder / "sub" / "c.tmp", 2h);
    auto files = processor();
    struct Step {
        system_clock::duration since_start;
        std::vector<std::string> staged;
    };
    // With a delay of 60 seconds, b.pdf is 40 seconds old at the start and comes due at 20, and
    // a.pdf, 10 seconds old, at 50. The steps at 19 and 49 seconds come just before these moments.
    // c.tmp does not appear even after two hours.
    const std::vector<Step> steps{
        {0s, {}},  {15s, {}}, {19s, {}},        {20s, {"b.pdf"}},
        {35s, {}}, {49s, {}}, {50s, {"a.pdf"}}, {2h, {}},
    };
    const auto start = clock.now();
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << "after " << step.since_start.count());
        // Each moment is counted from the start, so the microseconds that the passes themselves
        // use up do not add up over the steps.
        clock.set(start + step.since_start);
        std::vector<std::string> names;
        for (const auto& file : files.collect_ready_files({folder})) {
            names.push_back(file.filename().string());
        }
        EXPECT_EQ(names, step.staged);
    }
    EXPECT_TRUE(fs::exists(folder / "sub" / "c.tmp"));
}

// An exclusive lock on the file, as a program that writes it holds one; the processor's
// lock test sees it, also from this process.
class HeldLock {
  public:
    // A lock taken with flock belongs to the open file description, so another open of the same
    // file conflicts with it even within one process. Opening for reading is enough for the lock
    // and does not make this object a writer of the file.
    explicit HeldLock(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        hold();
    }
    // Closing the only descriptor of the description also releases the lock, if it is still held.
    ~HeldLock() { ::close(fd_); }
    // A copy would close the same descriptor a second time, by then perhaps one that belongs to
    // another file.
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    // LOCK_NB makes a taken lock fail the test instead of blocking it for good. The ASSERT macros
    // return from the function they stand in and so need one that returns void, which is why the
    // constructor calls this method instead of checking by itself. A failure leaves this method,
    // not the test.
    void hold() { ASSERT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0); }
    void release() { ASSERT_EQ(::flock(fd_, LOCK_UN), 0); }

  private:
    int fd_;
};

// Releasing a lock changes nothing in the folder, so nothing tells the processor: a file
// left for its lock is tested again at the next pass, then after 1, 2 and 4 minutes, then
// every 5 minutes. Released between two tests, it waits for the next one.
TEST_F(FileProcessorTest, AFileLeftForItsLockIsTestedAgainOnABackOff) {
    const fs::path folder = watched("Docs");
    const fs::path file = document(folder / "held.pdf");
    HeldLock lock(file);
    auto files = processor();
    const auto start = clock.now();
    // Sets the clock relative to the start and runs one pass, so the moments below can be read as
    // seconds since the first one.
    const auto pass_at = [&](system_clock::duration after) {
        clock.set(start + after);
        return files.collect_ready_files({folder});
    };
    // The first failed test. The next pass tests again without a wait, so the schedule of waits
    // starts from the test at one second.
    EXPECT_TRUE(pass_at(0s).empty());
    // Each wait after a failed test: released just before its end, the file stays; held
    // again at its end, the test fails once more.
    auto tested_at = 1s;
    // The tests fall at 1, 61, 181, 421, 721 and 1021 seconds. The second wait of 300 shows that
    // the interval no longer grows once it has reached five minutes.
    for (const auto wait : {60s, 120s, 240s, 300s, 300s}) {
        SCOPED_TRACE("a wait of " + std::to_string(wait.count()) + " s");
        EXPECT_TRUE(pass_at(tested_at).empty());
        lock.release();
        // The lock is free at this moment, so a test made too early would succeed and stage the
        // file; an empty result proves that no test took place.
        EXPECT_TRUE(pass_at(tested_at + wait - 1s).empty()) << "tested before its time";
        lock.hold();
        tested_at += wait;
    }
    EXPECT_TRUE(pass_at(tested_at).empty());
    lock.release();
    // The last failed test was at 1021 seconds, so the file is still left at 1320 and is staged at
    // 1321.
    EXPECT_TRUE(pass_at(tested_at + 299s).empty());
    const auto staged = pass_at(tested_at + 300s);
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].filename(), "held.pdf");
}

// A file written since its last test, and any file in a manual pass, is tested at once.
TEST_F(FileProcessorTest, AWriteOrAManualPassEndsTheBackOff) {
    // What happens to the file after its lock is released, and whether the pass that follows is a
    // manual one.
    struct Case {
        const char* what;
        std::function<void(const fs::path& file)> change;
        bool manual;
    };
    const std::vector<Case> cases{
        {"written since",
         [&](const fs::path& file) {
             // The age goes from about 120 to 90 seconds, which is still past the delay. The file
             // is ready before and after, and only the changed time can end the back-off.
             fs::last_write_time(file, std::chrono::file_clock::from_sys(clock.now() - 90s));
         },
         false},
        {"manual pass", [](const fs::path&) {}, true},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const fs::path folder = watched("Case" + std::to_string(i));
        const fs::path file = document(folder / "held.pdf");
        HeldLock lock(file);
        auto files = processor();
        const auto start = clock.now();
        EXPECT_TRUE(files.collect_ready_files({folder}).empty());
        // A second failed test is needed: after the first one the next pass tests again anyway,
        // and only the second starts the wait of a minute.
        clock.set(start + 1s);
        EXPECT_TRUE(files.collect_ready_files({folder}).empty());
        lock.release();
        cases[i].change(file);
        // Far inside that minute, so without the change or the manual pass the file would stay.
        clock.set(start + 2s);
        // The file is well past its delay, so the manual pass does not settle and the test needs
        // no replacement for that wait.
        EXPECT_EQ(files.collect_ready_files({folder}, cases[i].manual).size(), 1u);
    }
}

using Names = std::vector<std::string>;

// Passes of a processor over one watched folder at moments after the first, each giving
// how often it listed the folder and the names it staged.
class TimedPasses {
  public:
    // The hook holds a pointer to this object and the members are references, so the object must
    // stay in place and outlive every pass that the processor still makes. The start is read from
    // the clock here, which makes the moment of construction the zero of all later times.
    TimedPasses(FileProcessor& files, test::FakeClock& clock, fs::path folder)
        : files_(files), clock_(clock), folder_(std::move(folder)), start_(clock.now()) {
        files_.on_listed = [this](const fs::path&) { ++listings_; };
    }
    // The counter runs on over all passes, so the difference from its value before the pass is
    // what this pass listed. Moments have to be given in rising order, because the processor
    // remembers its earlier passes.
    std::pair<int, Names> at(system_clock::duration after) {
        clock_.set(start_ + after);
        const int before = listings_;
        Names names;
        for (const auto& staged : files_.collect_ready_files({folder_})) {
            names.push_back(staged.filename().string());
        }
        return {listings_ - before, names};
    }

  private:
    FileProcessor& files_;
    test::FakeClock& clock_;
    fs::path folder_;
    system_clock::time_point start_;
    int listings_ = 0;
};

// A running processor lists a watched folder only when something below it changed or
// the time of a file in it came; a file that is not ready yet is passed over until then.
TEST_F(FileProcessorTest, AWatchedFolderIsListedOnlyWhenItChangedOrATimeCame) {
    // The young file lies in a subfolder, so the test also shows that a time or a change further
    // down leads to a listing of the watched folder.
    const fs::path folder = watched("Docs");
    document(folder / "sub" / "young.pdf", 10s);
    auto files = processor();
    TimedPasses pass(files, clock, folder);
    EXPECT_EQ(pass.at(0s), std::pair(1, Names{})) << "the first pass lists";
    EXPECT_EQ(pass.at(20s), std::pair(0, Names{})) << "nothing changed, nothing came";
    EXPECT_EQ(files.take_last_pass().front().folders.size(), 1u) << "the watched folder only";
    document(folder / "other" / "new.pdf", 2min);
    EXPECT_EQ(pass.at(30s), std::pair(1, Names{"new.pdf"})) << "a file arrived";
    // Staging new.pdf took it out of the folder, and that is itself a change. The next pass
    // therefore lists once more, finds nothing, and the folder is quiet again.
    EXPECT_EQ(pass.at(31s), std::pair(1, Names{})) << "it left: a change too";
    EXPECT_EQ(pass.at(40s), std::pair(0, Names{}));
    // The file was 10 seconds old at the start and reached 60 at second 50.
    EXPECT_EQ(pass.at(51s), std::pair(1, Names{"young.pdf"})) << "the young file's time came";
    EXPECT_EQ(pass.at(52s), std::pair(1, Names{}));
    EXPECT_EQ(pass.at(5h), std::pair(0, Names{}));
    // Dated a day ahead, so it is not ready at any moment of this test. It makes the folder change
    // once and then leaves the full pass at six hours as the only reason to list it.
    document(folder / "sub" / "future.pdf", -24h);
    EXPECT_EQ(pass.at(5h + 1s), std::pair(1, Names{}));
    EXPECT_EQ(pass.at(6h), std::pair(1, Names{})) << "a full pass every six hours";
    EXPECT_EQ(pass.at(6h + 1s), std::pair(0, Names{}));
}

// A folder on a file system without change notices (a FUSE mount of a folder written
// only from outside it) is listed again when its time moved; a file in it written since
// without a change to the folder is seen when its own time comes, when its time then
// says it is not ready it waits for its new time, and the full pass finds any other.
TEST_F(FileProcessorTest, AShareWithoutNoticesIsLookedAtByTheTimesOfItsFoldersAndFiles) {
    // The share is written directly while the processor sees it only through the mount, so changes
    // arrive there without a notice.
    const fs::path share = tree / "share";
    const fs::path source = share / "Docs";
    const auto set_time = [&](const fs::path& path, system_clock::time_point time) {
        fs::last_write_time(path, std::chrono::file_clock::from_sys(time));
    };
    // Folders changed long before, by the real clock, so that their times can be trusted.
    const auto settle = [&] {
        // Each subfolder needs its own old time, because the processor compares the time of every
        // folder it knows and not just that of the top one.
        for (const auto& folder : {share, source, source / "sub", source / "other"}) {
            set_time(folder, system_clock::now() - 1h);
        }
    };
    // Written before the first pass: young.pdf comes due at 50 seconds, and future.pdf is a day
    // ahead of the clock.
    document(source / "sub" / "young.pdf", 10s);
    document(source / "other" / "future.pdf", -24h);
    settle();
    std::string why;
    const auto mount = test::FuseMount::mount(share, base / "FTPS" / "Out", why);
    if (!mount) {
        // Mounting is not possible on every machine. The reason is passed on, so that a skipped
        // run explains itself.
        GTEST_SKIP() << why;
    }
    const fs::path folder = mount->path() / "Docs";
    auto files = processor();
    const auto start = clock.now();
    TimedPasses pass(files, clock, folder);
    EXPECT_EQ(pass.at(0s), std::pair(1, Names{}));
    EXPECT_EQ(pass.at(20s), std::pair(0, Names{}));

    // Neither change moves the time of a folder. young.pdf now comes due at 90 seconds instead of
    // 50, and future.pdf is ready from here on without anything that would show it.
    set_time(source / "sub" / "young.pdf", start + 30s);
    set_time(source / "other" / "future.pdf", start - 1h);
    EXPECT_EQ(pass.at(40s), std::pair(0, Names{})) << "no folder's time moved";
    // The pass wakes for the old due time of 50 seconds, finds the new one and waits for 90, which
    // the next two passes check from both sides.
    EXPECT_EQ(pass.at(51s), std::pair(1, Names{})) << "the time came, and moved on";
    EXPECT_EQ(pass.at(89s), std::pair(0, Names{}));
    EXPECT_EQ(pass.at(90s), std::pair(1, Names{"young.pdf"}));

    document(source / "sub" / "new.pdf");
    // Writing new.pdf stamped the folder with the real present. Half an hour ago differs from the
    // hour set before, so the change is seen, and is far enough back for the time to be trusted.
    set_time(source / "sub", system_clock::now() - 30min);
    EXPECT_EQ(pass.at(100s), std::pair(1, Names{"new.pdf"})) << "the folder's time moved";
    // future.pdf has long been ready, yet neither this listing nor the one at 100 seconds takes
    // it, as its own folder shows no change. It has to wait for the full pass at six hours.
    EXPECT_EQ(pass.at(5h), std::pair(1, Names{})) << "the moves out changed it";
    EXPECT_EQ(pass.at(6h), std::pair(1, Names{"future.pdf"})) << "the full pass";
}

// a.pdf and scan are counted. The companion is recognised in upper case too, and the missing
// folder adds nothing. As the extension is not checked, the count can be higher than what a pass
// then stages.
TEST_F(FileProcessorTest, PendingCountSkipsCompanionsTemporaryAndYoungFilesButNotExtensions) {
    const fs::path folder = watched("Docs");
    document(folder / "a.pdf");
    document(folder / "a.pdf.DX_");
    document(folder / "b.tmp");
    document(folder / "young.pdf", 10s);
    document(folder / "scan");

    EXPECT_EQ(processor().scan_pending_files({folder, base / "missing"}), 2);
    EXPECT_EQ(test::files_below(folder, test::Links::List).size(), 5u) << "counting moves nothing";
}

// The category is the first folder below staging, however deep the file lies. Without such a
// folder, or outside staging, it is the name of the folder that holds the file. None of these
// files exist, so the path alone decides.
TEST_F(FileProcessorTest, CategoryOfAStagedFile) {
    auto files = processor();
    EXPECT_EQ(files.get_category(temp() / "Scans" / "2024" / "a.pdf"), "Scans");
    EXPECT_EQ(files.get_category(temp() / "Scans" / "a.pdf"), "Scans");
    EXPECT_EQ(files.get_category(temp() / "a.pdf"), "temp");
    EXPECT_EQ(files.get_category(base / "Elsewhere" / "a.pdf"), "Elsewhere");
}

TEST_F(FileProcessorTest, PerFileFolderNameTakesTheTextBeforeTheFirstDot) {
    // Set back by one step of the clock, so that the first name below carries exactly 123456 and
    // the second 123457. Two files of the same name handled in one second thus still get different
    // folders.
    clock.set(fixed_now() - 1us);
    const auto files = processor();
    EXPECT_EQ(files.make_perfile_folder_name("Invoice.2024.pdf"), "Invoice_14-05-09_123456");
    EXPECT_EQ(files.make_perfile_folder_name("scan"), "scan_14-05-09_123457");
}

TEST_F(FileProcessorTest, AccessorsCreateTheirFolders) {
    // Both keys begin with a word that configure() sends to the DIRECTORIES section. The staging
    // folder stays below System under its new name, while the backup folder lies directly in the
    // base folder.
    configure({{"temp_dir_name", "Stage"}, {"backup_dir_name", "Copies"}});
    auto files = processor();
    EXPECT_EQ(files.get_temp_dir(), base / "System" / "Stage");
    EXPECT_EQ(files.get_backup_root(), base / "Copies");
    EXPECT_EQ(files.get_unsupported_root(), base / "Unsupported Files");
    // The test wrote nothing before, so these folders exist only because the accessors made them.
    for (const auto* name : {"System/Stage", "Copies", "Unsupported Files"}) {
        EXPECT_TRUE(fs::is_directory(base / name)) << name;
    }
}

TEST_F(FileProcessorTest, PruningStopsAtTheFirstFolderThatIsNotEmpty) {
    fs::create_directories(temp() / "Docs" / "a" / "b");
    write_file(temp() / "Docs" / "keep.pdf", "x");
    // The walk starts at a path that does not exist and goes on upwards: b and a are empty and go,
    // then Docs still holds keep.pdf and ends it.
    processor().prune_empty_staging_dirs(temp() / "Docs" / "a" / "b" / "gone");
    EXPECT_FALSE(fs::exists(temp() / "Docs" / "a"));
    EXPECT_TRUE(fs::exists(temp() / "Docs" / "keep.pdf"));

    fs::remove(temp() / "Docs" / "keep.pdf");
    // The folder given is itself removed when it is empty, not just those above it.
    processor().prune_empty_staging_dirs(temp() / "Docs");
    EXPECT_FALSE(fs::exists(temp() / "Docs"));
    EXPECT_TRUE(fs::exists(temp())) << "the staging folder itself stays";
}

// Where a folder of the walk is a link or a file, the walk removes neither it nor
// anything where a link points, and the folders above it stay.
TEST_F(FileProcessorTest, PruningRemovesNoFileNoLinkAndNothingThroughALink) {
    const fs::path outside = tree / "outside";
    fs::create_directories(outside / "empty");
    fs::create_directories(temp() / "Docs");
    fs::create_symlink(outside, temp() / "Docs" / "link");
    fs::create_symlink(outside / "empty", temp() / "Docs" / "link-to-empty");
    write_file(temp() / "Docs" / "file", "");
    auto files = processor();

    // The starts are an empty folder reached through a link, a link to an empty folder, a path
    // below a plain file, and the file itself. Following the first or second would remove a folder
    // outside staging.
    for (const fs::path& start :
         {temp() / "Docs" / "link" / "empty", temp() / "Docs" / "link-to-empty",
          temp() / "Docs" / "file" / "gone", temp() / "Docs" / "file"}) {
        SCOPED_TRACE(start.string());
        files.prune_empty_staging_dirs(start);

        EXPECT_TRUE(fs::is_directory(outside / "empty"));
        // Checked after every start. Docs must keep its three entries, so the starts do not
        // influence each other and can share one tree.
        EXPECT_EQ(test::files_below(temp(), test::Links::List),
                  (std::vector<std::string>{"Docs/file", "Docs/link", "Docs/link-to-empty"}));
    }
}

// A move across file systems copies; the copy keeps the content and the time, and the
// source goes only after the copy is complete.
TEST(MoveFile, AcrossFileSystemsCopiesThenDeletes) {
    test::TempDir here;
    const fs::path shm_root("/dev/shm");
    // On Linux this is usually a file system held in memory and separate from the temporary
    // directory, so a rename between the two cannot work.
    if (!fs::is_directory(shm_root)) {
        GTEST_SKIP() << "no second file system";
    }
    // The process id keeps test runs at the same time out of each other's folder.
    const fs::path there = shm_root / fmt::format("tarvel-move-{}", getpid());
    fs::create_directories(there);
    const fs::path source = here / "a.pdf";
    write_file(source, std::string(100000, 'x'));
    // An hour back, so that a copy which got the present as its time could not pass the comparison
    // below.
    const auto time = fs::last_write_time(source) - 1h;
    fs::last_write_time(source, time);

    move_file(source, there / "a.pdf");

    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_file(there / "a.pdf"), std::string(100000, 'x'));
    EXPECT_EQ(fs::last_write_time(there / "a.pdf"), time);
    // The source path is free again after the move. The second move meets an existing target, has
    // to throw and must leave the first content in place.
    write_file(source, "new");
    EXPECT_THROW(move_file(source, there / "a.pdf"), std::exception) << "never replaces";
    EXPECT_EQ(read_file(there / "a.pdf"), std::string(100000, 'x'));
    // The folder is not below a TempDir and has to be removed here. The checks above are EXPECT
    // and not ASSERT, so a failed one does not skip this line.
    fs::remove_all(there);
}

// A staging folder on a full file system, out of room for the content or for one more
// folder: the document stays where it is, whole, no partial copy is left behind, and
// what the administrator reads asks for space, not for a link or access to be mended.
TEST_F(FileProcessorTest, AFullDiskNeverLosesADocument) {
    // The first file system holds 64 KiB, less than the document of 256 KiB. The second has room
    // for the content, but its single inode is used by its own root, so not even the category
    // folder can be made.
    for (const char* options : {"size=64k", "size=1m,nr_inodes=1"}) {
        SCOPED_TRACE(options);
        // Mounted over the staging folder, which puts staging and the watched folder on different
        // file systems: the document has to be copied, and the copy can fail halfway.
        const auto disk = test::TmpfsMount::mount(temp(), options);
        if (!disk) {
            GTEST_SKIP() << "cannot mount a small file system here";
        }
        LogCapture logs;
        const fs::path folder = watched("Docs");
        const fs::path big = folder / "big.pdf";
        // Written anew for each of the two cases, and with a content that is large enough to
        // overflow the first of them.
        write_file(big, std::string(256 * 1024, 'x'));
        fs::last_write_time(big, std::chrono::file_clock::from_sys(clock.now() - 5min));

        auto staging = processor();
        const auto staged = staging.collect_ready_files({folder});

        EXPECT_TRUE(staged.empty());
        EXPECT_EQ(read_file(big), std::string(256 * 1024, 'x'));
        // Neither a part of the copy nor a record may remain, as a later pass could take it for a
        // staged document.
        EXPECT_TRUE(test::files_below(temp(), test::Links::List).empty())
            << testing::PrintToString(test::files_below(temp(), test::Links::List));
        const auto reports = staging.take_reports();
        // One failed document gives one report, whichever step of the staging ran out of space.
        ASSERT_EQ(reports.size(), 1U) << testing::PrintToString(reports);
        EXPECT_NE(reports[0].find("No space left on device"), std::string::npos) << reports[0];
        for (const char* wrong : {"link", "access"}) {
            EXPECT_EQ(reports[0].find(wrong), std::string::npos) << reports[0];
        }
    }
}

// From another file system a file cannot be renamed into staging: it is copied, under
// the first free name, and gets its record; the source goes only then.
TEST_F(FileProcessorTest, StagingFromAnotherFileSystemCopiesUnderTheFirstFreeName) {
    const fs::path folder = base / "FTPS" / "Out" / "Docs";
    const auto disk = test::TmpfsMount::mount(folder, "size=1m");
    if (!disk) {
        GTEST_SKIP() << "cannot mount a second file system here";
    }
    LogCapture logs;
    // Written after the mount, which would otherwise hide the file below it.
    const fs::path source = document(folder / "a.pdf");
    // Occupies the plain name in staging, so the copy has to choose a_1.pdf and must not replace
    // what is there.
    write_file(temp() / "Docs" / "a.pdf", "staged before");

    const auto staged = processor().collect_ready_files({folder});

    const fs::path target = temp() / "Docs" / "a_1.pdf";
    EXPECT_EQ(staged.paths(), std::vector<fs::path>{target});
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(read_file(target), source.string());
    EXPECT_EQ(read_file(temp() / "Docs" / "a.pdf"), "staged before");
    // The record is written for a copied file as well and names the source, which by now is
    // deleted.
    EXPECT_NE(read_file(staging_record_path(target)).find(source.string()), std::string::npos);
    EXPECT_TRUE(logs.has(log::Level::Info,
                         fmt::format("Staged: {} -> {}", source.string(), target.string())));
}

// The longest name that can have a staging record beside it is 246 bytes; a longer
// one, or a full disk, must not leave the file in staging without a record, where each
// cycle would count it as failed until it is quarantined without its source folder.
TEST_F(FileProcessorTest, AFileWhoseRecordCannotBeWrittenGoesBackToItsFolderAtOnce) {
    LogCapture logs;
    const fs::path folder = watched("Scans");
    // With ".pdf" this name has 246 bytes, and ".metadata" adds 9 to make 255, the usual limit for
    // a file name on Linux. The next one has 247, so its record would need 256 and cannot be
    // created, although the document alone would fit.
    const fs::path longest = document(folder / (std::string(242, 'a') + ".pdf"));
    const fs::path too_long = document(folder / (std::string(243, 'b') + ".pdf"));
    auto files = processor();

    const auto staged = files.collect_ready_files({folder}).paths();

    EXPECT_EQ(staged, std::vector<fs::path>{temp() / "Scans" / longest.filename()});
    EXPECT_TRUE(fs::exists(staging_record_path(staged.at(0))));
    // The file is back under its own name with its content, not merely missing from the result.
    EXPECT_EQ(read_file(too_long), too_long.string());
    EXPECT_EQ(test::files_below(temp(), test::Links::List),
              (std::vector<std::string>{"Scans/" + longest.filename().string(),
                                        "Scans/" + longest.filename().string() + ".metadata"}));
    const auto reports = files.take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("The staging record of " + too_long.string() +
                                       " cannot be written ("))
        << reports[0];
    // The reason in the middle depends on the system and is not compared; the beginning has to
    // name the file and the end has to say what to do.
    EXPECT_TRUE(reports[0].ends_with("rename the file to at most 246 bytes.")) << reports[0];
    EXPECT_TRUE(logs.has(log::Level::Warning, reports[0]));
    // Taking the reports empties the list, so each one is handed over a single time.
    EXPECT_TRUE(files.take_reports().empty()) << "taken once";
}

// A user's document may end in ".metadata" where the allowed list lets it through: it
// never loses its content to a record, and no record is ever taken for it.
TEST_F(FileProcessorTest, ADocumentNamedLikeARecordIsStagedUnderAFreeNameOfItsOwn) {
    // A list without any extension allows everything, which lets a document ending in .metadata
    // through to staging.
    configure({{"allowed_extensions", ","}});
    const fs::path folder = watched("Scans");
    // A document staged before under the name that a.pdf's record would take.
    write_file(temp() / "Scans" / "a.pdf.metadata", "an earlier document");
    const fs::path a = document(folder / "a.pdf");
    const fs::path b = document(folder / "b.pdf");
    // This document has the very name that the record of b.pdf would get, so whichever of the two
    // is staged first, the other must move aside.
    const fs::path b_record_name = document(folder / "b.pdf.metadata");
    auto files = processor();

    const auto staged = files.collect_ready_files({folder}).paths();

    ASSERT_EQ(staged.size(), 3u);
    std::map<std::string, std::string> content_of;
    for (const auto& path : staged) {
        content_of[path.filename().string()] = read_file(path);
        // Each staged file has a readable record of its own, and the document and the record are
        // told apart even where the document's name ends like a record's.
        const auto record = read_record(staging_record_path(path));
        ASSERT_TRUE(record) << path;
        EXPECT_TRUE(text_member(*record, "original_path")) << path;
        EXPECT_TRUE(is_staging_record(staging_record_path(path))) << path;
        EXPECT_FALSE(is_staging_record(path)) << path;
    }
    // a.pdf itself was free in staging, but the name of its record was not. The file name and the
    // record name have to be free together, so both move on to a_1.
    EXPECT_EQ(content_of["a_1.pdf"], a.string());
    EXPECT_EQ(read_file(temp() / "Scans" / "a.pdf.metadata"), "an earlier document");
    EXPECT_FALSE(is_staging_record(temp() / "Scans" / "a.pdf.metadata"));
    // b.pdf and its namesake record arrive in listing order; each keeps its own content.
    std::vector<std::string> b_contents;
    for (const auto& [name, content] : content_of) {
        if (name.starts_with("b")) {
            b_contents.push_back(content);
        }
    }
    std::sort(b_contents.begin(), b_contents.end());
    EXPECT_EQ(b_contents, (std::vector<std::string>{b.string(), b_record_name.string()}));

    files.backup_files(staged);

    // The earlier document is in no list of staged files and no record of one, so the backup
    // leaves it where it is.
    EXPECT_EQ(read_file(temp() / "Scans" / "a.pdf.metadata"), "an earlier document");
    std::vector<std::string> backed_up;
    for (const auto& file : test::files_below(base / "backup", test::Links::List)) {
        // metadata.json is what the backup adds by itself. Without it, exactly the three documents
        // must remain, each with its own content.
        if (fs::path(file).filename() != "metadata.json") {
            backed_up.push_back(read_file(base / "backup" / file));
        }
    }
    std::sort(backed_up.begin(), backed_up.end());
    EXPECT_EQ(backed_up,
              (std::vector<std::string>{a.string(), b.string(), b_record_name.string()}));
}

// The mark survives in the record, forced to disk, with everything the record held.
// Each batch's accepted files are named in one record of the journal of accepted files,
// their staging records left as they are; the backup clears the journal.
TEST_F(FileProcessorTest, AnAcceptedBatchIsOneRecordOfTheJournalOfAcceptedFiles) {
    const fs::path folder = watched("Scans");
    document(folder / "a.pdf");
    document(folder / "b.pdf");
    document(folder / "c.pdf");
    auto files = processor();
    const auto staged = files.collect_ready_files({folder}).paths();
    ASSERT_EQ(staged.size(), 3u);
    const auto before = read_file(staging_record_path(staged[0]));

    // Two calls stand for two batches. Each adds one numbered journal entry, .accepted-1 with two
    // files and .accepted-2 with one, in place of a rewrite of three staging records.
    files.mark_accepted({staged[0], staged[1]});
    files.mark_accepted({staged[2]});

    EXPECT_EQ(read_file(staging_record_path(staged[0])), before);
    EXPECT_EQ(test::files_below(temp(), test::Links::List),
              (std::vector<std::string>{
                  ".accepted-1", ".accepted-2", "Scans/a.pdf", "Scans/a.pdf.metadata",
                  "Scans/b.pdf", "Scans/b.pdf.metadata", "Scans/c.pdf", "Scans/c.pdf.metadata"}))
        << "no temporary left";
    // A new journal object reads the entries from disk, so this checks what a later run would
    // find: the files of both batches together.
    EXPECT_EQ(AcceptedJournal(temp()).files(), (std::set<fs::path>{staged.begin(), staged.end()}));

    files.backup_files(staged);
    // With all files backed up, the journal entries go as well; nothing remains that could mark a
    // later file as accepted.
    EXPECT_TRUE(test::files_below(temp(), test::Links::List).empty());
}

// A file whose backup fails stays staged with the mark in its own record, forced to disk,
// before the journal goes; the files backed up get none.
TEST_F(FileProcessorTest, AnAcceptedFileWhoseBackupFailsIsMarkedInItsRecord) {
    document(watched("Scans") / "a.pdf");
    document(watched("Mail") / "b.pdf");
    auto files = processor();
    // The order of the folders matters: Scans is collected first, so staged[1] below is the file
    // from Mail, whose backup is made to fail.
    const auto staged =
        files.collect_ready_files({base / "FTPS" / "Out" / "Scans", base / "FTPS" / "Out" / "Mail"})
            .paths();
    ASSERT_EQ(staged.size(), 2u);
    const auto before = read_record(staging_record_path(staged[1]));
    files.mark_accepted(staged);
    // A plain file stands where the folder of the category Mail would be created. Only that
    // category fails, and the backup of Scans can go on.
    write_file(base / "backup" / "2024-05-14" / "Mail", "a file where a folder belongs");

    files.backup_files(staged);

    // The journal is gone and b.pdf keeps its record. From here on that record alone says the
    // document was accepted.
    EXPECT_EQ(test::files_below(temp(), test::Links::List),
              (std::vector<std::string>{"Mail/b.pdf", "Mail/b.pdf.metadata"}));
    EXPECT_TRUE(is_marked_accepted(staged[1]));
    auto after = read_record(staging_record_path(staged[1]));
    ASSERT_TRUE(after && before);
    // Apart from the added mark the record must be unchanged, so the original path and the staging
    // time are still there for the next backup.
    after->erase("accepted");
    EXPECT_EQ(*after, *before);
    EXPECT_EQ(files.take_reports().size(), 1u);
}

// Anyone who may write to an upload folder can swap a listed subfolder for a link
// between the listing and the moves; nothing from the link's target may be staged or
// moved to the unsupported tree, and nothing may be staged into a linked staging folder.
TEST_F(FileProcessorTest, AFolderSwappedForALinkAfterTheListingMovesNothing) {
    LogCapture logs;
    const fs::path folder = watched("Scans");
    document(folder / "Sub" / "a.pdf");
    document(folder / "Sub" / "x.exe");
    document(folder / "Other" / "b.pdf");
    document(folder / "c.pdf");
    const fs::path outside = tree / "outside";
    // The link's target holds files of the same names, so a move that followed the link would find
    // them and succeed, and the checks below would notice.
    document(outside / "a.pdf");
    document(outside / "x.exe");
    const fs::path elsewhere = tree / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(temp() / "Scans");
    // The second trap lies on the target side: the staging folder for Other is a link from the
    // beginning.
    fs::create_symlink(elsewhere, temp() / "Scans" / "Other");
    auto files = processor();
    // Runs after the folder was listed and before its files are moved, which is exactly the moment
    // when the remembered paths stop being true.
    files.on_listed = [&](const fs::path& watched_folder) {
        ASSERT_EQ(watched_folder, folder);
        fs::rename(folder / "Sub", tree / "moved-away");
        fs::create_symlink(outside, folder / "Sub");
    };

    const auto staged = files.collect_ready_files({folder});

    // c.pdf has no link on either side. It shows that a refused file does not stop the rest of the
    // pass.
    EXPECT_EQ(staged.paths(), std::vector<fs::path>{temp() / "Scans" / "c.pdf"});
    EXPECT_EQ(test::files_below(outside, test::Links::List),
              (std::vector<std::string>{"a.pdf", "x.exe"}));
    EXPECT_EQ(read_file(outside / "a.pdf"), (outside / "a.pdf").string());
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_EQ(test::files_below(tree / "moved-away", test::Links::List),
              (std::vector<std::string>{"a.pdf", "x.exe"}));
    EXPECT_EQ(read_file(folder / "Other" / "b.pdf"), (folder / "Other" / "b.pdf").string());
    EXPECT_TRUE(test::files_below(base / "Unsupported Files", test::Links::List).empty());
    const auto reports = files.take_reports();
    // The three refused files are Sub/a.pdf, on its way to staging, Sub/x.exe, on its way to the
    // unsupported tree, and Other/b.pdf, because of its staging folder.
    ASSERT_EQ(reports.size(), 3u) << testing::PrintToString(reports);
    for (const auto& report : reports) {
        EXPECT_NE(report.find("is a symbolic link and is not followed"), std::string::npos)
            << report;
    }
    EXPECT_TRUE(logs.has_prefix(log::Level::Error,
                                "Failed to move file " + (folder / "Sub" / "x.exe").string()));
}

// A staging or backup folder swapped for a link takes nothing out of staging: the
// accepted file stays there for the next backup, and the reason is reported.
TEST_F(FileProcessorTest, BackupNeverFollowsALinkInStagingOrInTheBackupFolder) {
    const fs::path folder = watched("Docs");
    document(folder / "Sub" / "a.pdf");
    document(folder / "b.pdf");
    auto files = processor();
    const auto staged = files.collect_ready_files({folder});
    ASSERT_EQ(staged.size(), 2u);
    const fs::path outside = tree / "outside";
    document(outside / "a.pdf");
    // The two documents meet different links: a.pdf has one in place of its staging folder, and
    // b.pdf has one in place of its category folder in the backup. Each gives one of the two
    // reports below.
    fs::rename(temp() / "Docs" / "Sub", tree / "staged-away");
    fs::create_symlink(outside, temp() / "Docs" / "Sub");
    const fs::path elsewhere = tree / "elsewhere";
    fs::create_directories(elsewhere);
    fs::create_directories(base / "backup" / "2024-05-14");
    fs::create_symlink(elsewhere, base / "backup" / "2024-05-14" / "Docs");

    files.backup_files(staged.paths());

    EXPECT_EQ(test::files_below(outside, test::Links::List), std::vector<std::string>{"a.pdf"});
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // The real folder was moved aside with the file and its record in it, and neither may be
    // touched by way of its new place.
    EXPECT_EQ(test::files_below(tree / "staged-away", test::Links::List),
              (std::vector<std::string>{"a.pdf", "a.pdf.metadata"}));
    EXPECT_TRUE(fs::exists(temp() / "Docs" / "b.pdf"));
    const auto reports = files.take_reports();
    ASSERT_EQ(reports.size(), 2u) << testing::PrintToString(reports);
    for (const auto& report : reports) {
        EXPECT_NE(report.find("is a symbolic link and is not followed"), std::string::npos)
            << report;
    }
}

// The staging record of a backed-up file goes from the staging folder the file left,
// also when that folder is swapped for a link right after the move: a document of the
// record's name in the link's target stays, and the backup record comes from the real
// staging record.
TEST_F(FileProcessorTest, ABackedUpFilesRecordNeverGoesThroughALink) {
    const fs::path folder = watched("Docs");
    document(folder / "Sub" / "a.pdf");
    auto files = processor();
    const auto staged = files.collect_ready_files({folder});
    ASSERT_EQ(staged.size(), 1u);
    const fs::path outside = tree / "outside";
    // A well-formed record with another source path. If it were read through the link, the backup
    // would name /elsewhere/a.pdf, which the last check would show.
    write_file(outside / "a.pdf.metadata",
               R"({"original_path": "/elsewhere/a.pdf", "staged_at": "2024-05-14T14:00:00"})");
    // Called once the document has been moved to the backup but while its staging record is still
    // to be removed, so the swap hits the step in between.
    files.on_backed_up = [&](const fs::path& file) {
        ASSERT_EQ(file, temp() / "Docs" / "Sub" / "a.pdf");
        fs::rename(temp() / "Docs" / "Sub", tree / "staged-away");
        fs::create_symlink(outside, temp() / "Docs" / "Sub");
    };

    files.backup_files(staged.paths());

    EXPECT_EQ(test::files_below(outside, test::Links::List),
              std::vector<std::string>{"a.pdf.metadata"});
    // The record was removed from the real folder even though its path had changed by then, so the
    // folder is reached without looking up its path again.
    EXPECT_TRUE(test::files_below(tree / "staged-away", test::Links::List).empty());
    const auto backed_up = test::files_below(base / "backup", test::Links::List);
    ASSERT_EQ(backed_up.size(), 2u) << testing::PrintToString(backed_up);
    // The two entries are a.pdf and metadata.json in sorted order, so index 1 is the backup
    // record.
    const auto record = nlohmann::json::parse(read_file(base / "backup" / fs::path(backed_up[1])));
    EXPECT_EQ(record["original_path"], (folder / "Sub" / "a.pdf").string());
}

// The files of one staging folder all leave the folder first opened for them: when it
// is swapped for a link after the first move, the rest still come from the real folder
// with their own records, and nothing of the link's target is backed up or removed.
TEST_F(FileProcessorTest, AStagingFolderSwappedForALinkMidwayStillGivesUpItsOwnFiles) {
    const fs::path folder = watched("Docs");
    document(folder / "Sub" / "a.pdf");
    document(folder / "Sub" / "b.pdf");
    auto files = processor();
    const auto staged = files.collect_ready_files({folder});
    ASSERT_EQ(staged.size(), 2u);
    const fs::path outside = tree / "outside";
    // The target gets both documents and both records, so each step of the second file would find
    // something to take if it went through the link.
    for (const auto* name : {"a.pdf", "b.pdf"}) {
        document(outside / name);
        write_file(outside / (std::string(name) + ".metadata"),
                   R"({"original_path": "/elsewhere/x.pdf", "staged_at": "2024-05-14T14:00:00"})");
    }
    const auto outside_before = test::files_below(outside, test::Links::List);
    bool swapped = false;
    files.on_backed_up = [&](const fs::path&) {
        // exchange returns the old value, so the swap happens at the first of the two calls only;
        // a second one would fail, since the link is already in place.
        if (!std::exchange(swapped, true)) {
            fs::rename(temp() / "Docs" / "Sub", tree / "staged-away");
            fs::create_symlink(outside, temp() / "Docs" / "Sub");
        }
    };

    files.backup_files(staged.paths());

    // The swap is not even an error here: the folder was opened before it, and both files are
    // backed up without a report.
    EXPECT_TRUE(files.take_reports().empty());
    EXPECT_EQ(test::files_below(outside, test::Links::List), outside_before);
    EXPECT_EQ(read_file(outside / "b.pdf"), (outside / "b.pdf").string());
    EXPECT_TRUE(test::files_below(tree / "staged-away", test::Links::List).empty());
    const fs::path day = base / "backup" / "2024-05-14" / "Docs";
    const auto backed_up = test::files_below(day, test::Links::List);
    ASSERT_EQ(backed_up.size(), 4u) << testing::PrintToString(backed_up);
    for (const auto* name : {"a.pdf", "b.pdf"}) {
        SCOPED_TRACE(name);
        const auto file = std::find_if(backed_up.begin(), backed_up.end(), [&](const auto& path) {
            return fs::path(path).filename() == name;
        });
        ASSERT_NE(file, backed_up.end());
        // The content names the watched folder for the real document and the outside folder for
        // the other, so it shows which of the two was moved.
        EXPECT_EQ(read_file(day / *file), (folder / "Sub" / name).string());
        const auto record = read_record(day / fs::path(*file).parent_path() / "metadata.json");
        ASSERT_TRUE(record);
        EXPECT_EQ(record->at("original_path"), (folder / "Sub" / name).string());
    }
}

// An accepted mark (here of files whose backup cannot be made) replaces the staging
// record only in the staging folder the file was staged into: a folder swapped for a
// link since has no document of the record's name replaced.
TEST_F(FileProcessorTest, AnAcceptedMarkNeverReplacesAFileThroughALink) {
    const fs::path folder = watched("Docs");
    document(folder / "Sub" / "a.pdf");
    document(folder / "b.pdf");
    auto files = processor();
    const auto staged = files.collect_ready_files({folder});
    ASSERT_EQ(staged.size(), 2u);
    const fs::path outside = tree / "outside";
    // Lies exactly where the marked record of a.pdf would be written if the staging path were
    // followed through the link.
    write_file(outside / "a.pdf.metadata", "a document of that name");
    fs::rename(temp() / "Docs" / "Sub", tree / "staged-away");
    fs::create_symlink(outside, temp() / "Docs" / "Sub");
    // Here the backup root itself cannot be created, so the call throws for the whole batch,
    // whereas a blocked category folder only gives a report for its file.
    write_file(base / "backup", "a file where the backup folder belongs");

    EXPECT_THROW(files.backup_files(staged.paths()), std::exception);

    EXPECT_EQ(test::files_below(outside, test::Links::List),
              std::vector<std::string>{"a.pdf.metadata"});
    EXPECT_EQ(read_file(outside / "a.pdf.metadata"), "a document of that name");
    // a.pdf cannot be reached by its staging path any more and gets no mark in either place.
    // b.pdf, whose folder is real, is marked before the exception leaves the call.
    EXPECT_FALSE(is_marked_accepted(tree / "staged-away" / "a.pdf"));
    EXPECT_TRUE(is_marked_accepted(temp() / "Docs" / "b.pdf"));
}

}  // namespace
}  // namespace tarvel::core
