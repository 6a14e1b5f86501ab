/*
 * Follows a document after its upload failed or the engine died: back to its source folder under a
 * retry name, into quarantine with a record of the reason, or into the backup if the backend had
 * accepted it. The fixture builds a directory tree with source, staging and quarantine folders
 * under a fake clock. Tests put files into staging, through the file processor or directly with a
 * record, then call requeue_failed_files, recover_orphaned_temp_files or retry_failed_uploads and
 * compare the folders. The retry marker in the file name carries the number of attempts, and the
 * staging record carries the source folder, so both survive a restart.
 */
#include "core/upload/failed_files.hpp"
#include "platforms/base/time_zone.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "core/upload/batch_in_flight.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/upload_manager.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::system_clock;
using test::local_time;
using test::LogCapture;
using test::read_file;
using test::write_file;
using Files = std::vector<std::string>;

// Source folders, staging and quarantine all lie below base, and ages are measured against the
// fake clock. The processor and the failed-files object work on the same folders, so what one
// stages the other can pick up.
class FailedFilesTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    test::TempDir tree;
    fs::path base = tree / "Brovik";
    test::FakeClock clock{local_time(2024, 5, 14, 14, 5, 9) + 123456us, 1us};
    std::unique_ptr<ConfigFact> config;
    std::unique_ptr<FileProcessor> processor;
    std::mutex cycle_lock;
    // Built from the config, processor, lock and clock above, so it stays declared after them and
    // is destroyed before them.
    std::unique_ptr<FailedFiles> failed;

    void SetUp() override {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->set("DIRECTORIES", "base_dir", base.string());
        // The companion extension dx_ has to be allowed as well, or collect_ready_files would not
        // be expected to stage the companions.
        config->set("SETTINGS", "allowed_extensions", "pdf,dx_");
        processor = std::make_unique<FileProcessor>(*config, clock);
        // The start lies 10 seconds in the past. Tests that need everything in staging to predate
        // the engine call restart(clock.now()) after staging it.
        restart(clock.now() - 10s);
    }
    // A new watcher, as after a service restart.
    void restart(system_clock::time_point app_start) {
        failed = std::make_unique<FailedFiles>(*config, *processor, cycle_lock, app_start, clock);
    }

    fs::path watched(const std::string& name) {
        const fs::path folder = base / "FTPS" / "Out" / name;
        fs::create_directories(folder);
        return folder;
    }
    // The content repeats the name the file had when it was written, so a test can still tell
    // which file it is after renames. The age counts back from the fake clock, and last_write_time
    // needs it converted to the file clock.
    fs::path document(const fs::path& path, system_clock::duration age = 2min) {
        write_file(path, "content of " + path.filename().string());
        fs::last_write_time(path, std::chrono::file_clock::from_sys(clock.now() - age));
        return path;
    }
    fs::path temp() const { return base / "System" / "temp"; }
    fs::path quarantine() const { return base / "System" / "Failed"; }
    // A file in the staging folder with a staging record naming its source folder.
    fs::path staged(const fs::path& relative, const std::optional<fs::path>& source,
                    system_clock::duration staged_ago = 1min) {
        const fs::path path = document(temp() / relative);
        // Without a source there is no record, and staged_ago then has no effect; the file's
        // modification time is all that tells its age.
        if (source) {
            nlohmann::ordered_json record;
            // The record names the document without its marker: retry3__a.pdf staged from Docs is
            // recorded as Docs/a.pdf.
            record["original_path"] =
                (*source / clean_marker(relative.filename().string())).string();
            record["staged_at"] =
                format_timestamp_micro(platform::to_local(clock.now() - staged_ago));
            write_record(staging_record_path(path), record, -1);
        }
        return path;
    }
    static std::string clean_marker(const std::string& name) {
        // Cuts after the first double underscore, and only behind a lowercase "retry":
        // retry2__c.pdf gives c.pdf, while a__b.pdf and a name without a double underscore stay
        // whole.
        const auto end = name.find("__");
        return name.starts_with("retry") && end != std::string::npos ? name.substr(end + 2) : name;
    }
    // The quarantined files (not their records), relative to the quarantine root.
    Files quarantined() const {
        Files files;
        for (const auto& file : test::files_below(quarantine())) {
            if (fs::path(file).filename() != "metadata.json") {
                files.push_back(file);
            }
        }
        return files;
    }
    std::string record_of(const std::string& quarantined_file) const {
        // Each quarantined file has a folder of its own, so the record is found beside it under a
        // fixed name.
        return read_file(quarantine() / fs::path(quarantined_file).parent_path() / "metadata.json");
    }
};

TEST_F(FailedFilesTest, FourConsecutiveFailuresEndInQuarantineWithRetryCountThree) {
    LogCapture logs;
    const fs::path folder = watched("Docs");
    document(folder / "a.pdf");
    // Each round stages the name the round before left behind: a.pdf comes back as retry1__a.pdf,
    // that as retry2__a.pdf, that as retry3__a.pdf. The marker is replaced, never stacked.
    for (const auto* expected : {"retry1__a.pdf", "retry2__a.pdf", "retry3__a.pdf"}) {
        SCOPED_TRACE(expected);
        const auto files = processor->collect_ready_files({folder}, true);
        ASSERT_EQ(files.size(), 1u);
        failed->requeue_failed_files({{files[0], "Server rejected file"}});
        EXPECT_EQ(test::files_below(folder), Files{expected});
        EXPECT_TRUE(test::files_below(temp()).empty());
        EXPECT_TRUE(
            logs.has(log::Level::Info, "Requeued failed file -> " + (folder / expected).string()));
    }
    // The fourth failure finds the marker at 3 and does not raise it further. The quarantined file
    // gets its clean name back, and the count moves into the record.
    const auto files = processor->collect_ready_files({folder}, true);
    ASSERT_EQ(files.size(), 1u);
    failed->requeue_failed_files({{files[0], "HTTP 400"}});

    EXPECT_TRUE(test::files_below(folder).empty());
    EXPECT_TRUE(test::files_below(temp()).empty());
    const auto held = quarantined();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_TRUE(std::regex_match(held[0], std::regex("2024-05-14/Docs/a_14-05-09_[0-9]{6}/a.pdf")));
    EXPECT_EQ(read_file(quarantine() / held[0]), "content of a.pdf");
    // The whole text is matched, so the order of the keys and the two-space indentation are fixed
    // too. The microseconds are left open; only their six digits matter.
    EXPECT_TRUE(
        std::regex_match(record_of(held[0]),
                         std::regex("\\{\n"
                                    "  \"filename\": \"a.pdf\",\n"
                                    "  \"original_path\": \"" +
                                    (folder / "a.pdf").string() +
                                    "\",\n"
                                    "  \"quarantine_time\": \"2024-05-14 14:05:09\\.[0-9]{6}\",\n"
                                    "  \"retry_count\": 3,\n"
                                    "  \"reason\": \"HTTP 400\"\n"
                                    "\\}")))
        << record_of(held[0]);
    EXPECT_TRUE(logs.has(log::Level::Warning, "Quarantined failed file after 3 retries: " +
                                                  (quarantine() / held[0]).string()));
    // The quarantine holds two files now, the document and its record, but only the document
    // counts.
    EXPECT_EQ(failed->get_failed_files_count(), 1);
}

// A file that a cancel kept from being sent had no attempt: it returns under the name it
// had, and a fourth attempt still waits for it.
TEST_F(FailedFilesTest, FilesACancelKeptBackReturnUnderTheNameTheyHad) {
    const fs::path folder = watched("Docs");
    // retry3__c.pdf is the telling one: any ordinary failure at this marker would quarantine it,
    // as the test above shows for HTTP 400.
    for (const std::string name : {"a.pdf", "retry1__b.pdf", "retry3__c.pdf"}) {
        document(folder / name);
    }
    const auto files = processor->collect_ready_files({folder}, true);
    ASSERT_EQ(files.size(), 3u);
    FailedFiles::FailedList cancelled;
    for (const auto& file : files) {
        cancelled.emplace_back(file, std::string(UPLOAD_CANCELLED));
    }
    failed->requeue_failed_files(cancelled);

    EXPECT_EQ(test::files_below(folder), (Files{"a.pdf", "retry1__b.pdf", "retry3__c.pdf"}));
    EXPECT_TRUE(test::files_below(temp()).empty());
    EXPECT_TRUE(quarantined().empty());
}

// The staging folders that the files of one batch leave, nested ones and their parents
// included, are gone after it.
TEST_F(FailedFilesTest, RequeuingABatchRemovesTheStagingFoldersItEmptied) {
    const fs::path folder = watched("Docs");
    for (const std::string name : {"c.pdf", "2024/a.pdf", "2024/q1/b.pdf", "2024/q1/d.pdf"}) {
        fs::create_directories((folder / name).parent_path());
        document(folder / name);
    }
    const auto files = processor->collect_ready_files({folder}, true);
    ASSERT_EQ(files.size(), 4u);
    FailedFiles::FailedList refused;
    for (const auto& file : files) {
        refused.emplace_back(file, "HTTP 500");
    }
    failed->requeue_failed_files(refused);

    EXPECT_EQ(test::files_below(folder), (Files{"2024/q1/retry1__b.pdf", "2024/q1/retry1__d.pdf",
                                                "2024/retry1__a.pdf", "retry1__c.pdf"}))
        << "every file is back";
    // is_empty throws for a path that does not exist, so this also checks that the staging root
    // itself is kept.
    EXPECT_TRUE(fs::is_empty(temp()));
}

TEST_F(FailedFilesTest, ARequeuedNameThatIsTakenGetsTheTimeAndNeverReplacesAFile) {
    const fs::path folder = watched("Docs");
    write_file(folder / "retry1__a.pdf", "older retry");
    for (const auto* content : {"first", "second"}) {
        // Both failures happen within the same second of the fake clock. The first finds
        // retry1__a.pdf taken and adds the time; the second finds that name taken too and adds -1.
        const auto file = staged("Docs/a.pdf", folder);
        // Replaces the content that staged() wrote, which would be the same in both rounds and
        // could not show which file got which name.
        write_file(file, content);
        failed->requeue_failed_files({{file, "HTTP 500"}});
    }

    EXPECT_EQ(test::files_below(folder),
              (Files{"retry1_14-05-09-1__a.pdf", "retry1_14-05-09__a.pdf", "retry1__a.pdf"}));
    EXPECT_EQ(read_file(folder / "retry1__a.pdf"), "older retry");
    EXPECT_EQ(read_file(folder / "retry1_14-05-09__a.pdf"), "first");
    EXPECT_EQ(read_file(folder / "retry1_14-05-09-1__a.pdf"), "second");
}

TEST_F(FailedFilesTest, WhatCannotHealIsQuarantinedAtOnce) {
    struct Case {
        std::string name;
        std::string reason;
        bool quarantined;
        std::string recorded_reason;
    };
    // Size errors are final whatever their letter case. The orphan reason quarantines the
    // companion b.pdf.dx_ but gives a plain a.pdf another try. A marker of 3 or more is final in
    // either letter case, and an empty reason is recorded as upload_failed. retry2__a.pdf still
    // has one return left.
    const std::vector<Case> cases{
        {"a.pdf", "File exceeds maximum size limit (25MB)", true,
         "File exceeds maximum size limit (25MB)"},
        {"a.pdf", "Upload rejected - file TOO LARGE", true, "Upload rejected - file TOO LARGE"},
        {"b.pdf.dx_", "Orphan .dx_ file: pair b.pdf missing in same folder", true,
         "Orphan .dx_ file: pair b.pdf missing in same folder"},
        {"retry3__a.pdf", "", true, "upload_failed"},
        {"RETRY10__a.pdf", "HTTP 500", true, "HTTP 500"},
        {"retry2__a.pdf", "HTTP 500", false, ""},
        {"a.pdf", "orphan .dx_ file", false, ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name + " / " + c.reason);
        // A category per case keeps the quarantine folders apart, so held lists nothing from the
        // cases before.
        const std::string category = "C" + std::to_string(i);
        const fs::path folder = watched(category);
        const auto file = staged(fs::path(category) / c.name, folder);

        failed->requeue_failed_files({{file, c.reason}});

        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(staging_record_path(file)));
        const Files held = test::files_below(quarantine() / "2024-05-14" / category);
        if (c.quarantined) {
            // The document and its metadata.json. They share one folder, so the parent of either
            // entry leads to the record.
            ASSERT_EQ(held.size(), 2u);
            const auto record = read_record(quarantine() / "2024-05-14" / category /
                                            fs::path(held[0]).parent_path() / "metadata.json");
            ASSERT_TRUE(record);
            EXPECT_EQ(record->at("reason"), c.recorded_reason);
            EXPECT_TRUE(test::files_below(folder).empty());
        } else {
            EXPECT_TRUE(held.empty());
            EXPECT_EQ(test::files_below(folder).size(), 1u);
        }
    }
}

TEST_F(FailedFilesTest, ANewFileOfTheSameNameAtTheSourceSendsTheFailedOneToQuarantine) {
    const fs::path folder = watched("Docs");
    // The retry name would be free, but the check is against the document's own name. The failed
    // file must not come back beside a newer document of the same name, so it goes to quarantine
    // on its first failure.
    write_file(folder / "a.pdf", "the new one");
    const auto file = staged("Docs/a.pdf", folder);

    failed->requeue_failed_files({{file, "HTTP 500"}});

    EXPECT_EQ(test::files_below(folder), Files{"a.pdf"});
    EXPECT_EQ(read_file(folder / "a.pdf"), "the new one");
    const auto held = quarantined();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(
        read_record(quarantine() / fs::path(held[0]).parent_path() / "metadata.json")->at("reason"),
        "File already exists in source directory (skipping recovery)");
}

TEST_F(FailedFilesTest, AFileStagedMoreThanTenDaysAgoIsQuarantined) {
    struct Case {
        std::string category;
        bool record;
        system_clock::duration age;
        bool quarantined;
    };
    // Ten days are 240 hours, tested one second to either side. With a record, staged_at decides:
    // the file itself was modified two minutes ago in both of those cases. Without one, the
    // modification time decides.
    const std::vector<Case> cases{
        {"RecordOld", true, 240h + 1s, true},
        {"RecordYoung", true, 240h - 1s, false},
        {"NoRecordOld", false, 240h + 1s, true},
        {"NoRecordYoung", false, 2min, false},
    };
    fs::create_directories(base / "Upload Folders");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        // The files without a record can only be sent back by their category, so a folder of that
        // name has to exist below the upload folders.
        const fs::path folder = base / "Upload Folders" / c.category;
        fs::create_directories(folder);
        const fs::path file = staged(fs::path(c.category) / "a.pdf",
                                     c.record ? std::optional(folder) : std::nullopt, c.age);
        if (!c.record) {
            // staged() had no record to write the age into, so the file itself has to carry it.
            fs::last_write_time(file, std::chrono::file_clock::from_sys(clock.now() - c.age));
        }

        failed->requeue_failed_files({{file, "HTTP 500"}});

        const Files held = test::files_below(quarantine() / "2024-05-14" / c.category);
        EXPECT_EQ(held.size(), c.quarantined ? 2u : 0u);
        EXPECT_EQ(test::files_below(folder), c.quarantined ? Files{} : Files{"retry1__a.pdf"});
        if (c.quarantined) {
            EXPECT_EQ(read_record(quarantine() / "2024-05-14" / c.category /
                                  fs::path(held[0]).parent_path() / "metadata.json")
                          ->at("reason"),
                      "File older than 10 days (skipped upload)");
        }
    }
}

TEST_F(FailedFilesTest, StrandedFilesWithoutRecordReturnToTheirCategorysFallbackRoot) {
    LogCapture logs;
    // Only Scans exists beforehand. x.pdf returns there, y.pdf lands in ToBrovik although its
    // staging folder is written in lowercase, and z.pdf, whose day folder and Legal match nothing
    // here, lands in ToBrovik as well.
    fs::create_directories(base / "Upload Folders" / "Scans");
    staged("Scans/x.pdf", std::nullopt);
    staged("tobrovik/y.pdf", std::nullopt);
    staged("2024-05-01/Legal/z.pdf", std::nullopt);
    staged("Scans/fresh.pdf", std::nullopt);
    // Half a minute old, against two minutes for the other three, so it is not taken for stranded
    // and does not count in the logged number.
    fs::last_write_time(temp() / "Scans" / "fresh.pdf",
                        std::chrono::file_clock::from_sys(clock.now() - 30s));

    failed->recover_orphaned_temp_files();

    EXPECT_TRUE(
        logs.has(log::Level::Info, "Orphan Recovery: Found 3 stranded files in Temp directory"));
    EXPECT_EQ(test::files_below(base / "Upload Folders"),
              (Files{"Scans/x.pdf", "ToBrovik/y.pdf", "ToBrovik/z.pdf"}));
    EXPECT_EQ(test::files_below(temp()), Files{"Scans/fresh.pdf"})
        << "staged after the start, and recent";

    staged("Docs/w.pdf", std::nullopt);
    // Once an FTPS folder exists the fallback changes: the same kind of file now goes below
    // FTPS/Out, and the missing category folder is created on the way.
    fs::create_directories(base / "FTPS");
    failed->recover_orphaned_temp_files();
    EXPECT_EQ(test::files_below(base / "FTPS"), Files{"Out/Docs/w.pdf"});
}

// Killed while staging, before any request went out: no file owes the crash an
// attempt, so every one returns under the name it had.
TEST_F(FailedFilesTest, FilesStrandedByAKilledCycleAllReturnToTheirSource) {
    const fs::path folder = watched("Docs");
    // A companion, a file with a marker and one in a subfolder are included, since each has to
    // return under its exact name. The list is in the order in which files_below is compared with
    // it.
    const Files names{"a.pdf", "b.pdf", "b.pdf.dx_", "retry2__c.pdf", "sub/d.pdf"};
    for (const auto& name : names) {
        document(folder / name);
    }
    // Lies outside base, so it does not show up in any of the folder checks.
    const fs::path marker = tree / "staged";
    test::ChildProcess cycle([&] {
        const auto files = processor->collect_ready_files({folder}, true);
        write_file(marker, std::to_string(files.size()));
        // pause() returns after a handled signal, so the loop keeps the child in place until it is
        // killed, with its files still staged.
        for (;;) {
            pause();
        }
        return 0;
    });
    // The marker is written after staging ends; read it only once it holds the count.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(marker) && !read_file(marker).empty(); }));
    cycle.kill_hard();
    ASSERT_EQ(read_file(marker), "5");
    ASSERT_TRUE(test::files_below(folder).empty());

    // The start has to lie after the staging, so that the files count as left over from an earlier
    // run.
    restart(clock.now());
    failed->recover_orphaned_temp_files();

    EXPECT_EQ(test::files_below(folder), names);
    for (const auto& name : names) {
        EXPECT_EQ(read_file(folder / name), "content of " + fs::path(name).filename().string())
            << name;
    }
    EXPECT_TRUE(test::files_below(temp()).empty());
    EXPECT_TRUE(quarantined().empty());
}

TEST_F(FailedFilesTest, ACompanionSharesItsPartnersFate) {
    const fs::path folder = watched("Docs");
    write_file(folder / "d.pdf", "the new d");
    // b may still be retried, c has used up its retries, and d finds a new d.pdf at its source.
    // The companion of d comes before its partner in the list and is written in capitals; neither
    // may separate the two.
    failed->requeue_failed_files({
        {staged("Docs/b.pdf", folder), "HTTP 500"},
        {staged("Docs/b.pdf.dx_", folder), "HTTP 500"},
        {staged("Docs/retry3__c.pdf", folder), "HTTP 500"},
        {staged("Docs/retry3__c.pdf.dx_", folder), "HTTP 500"},
        {staged("Docs/d.pdf.DX_", folder), "HTTP 500"},
        {staged("Docs/d.pdf", folder), "HTTP 500"},
    });

    EXPECT_EQ(test::files_below(folder), (Files{"d.pdf", "retry1__b.pdf", "retry1__b.pdf.dx_"}));
    Files held;
    for (const auto& file : quarantined()) {
        held.push_back(fs::path(file).filename().string());
    }
    // The folder names in quarantine begin with the document's name and time, so the bare names
    // are sorted before they are compared.
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, (Files{"c.pdf", "c.pdf.dx_", "d.pdf", "d.pdf.DX_"}));
    EXPECT_EQ(failed->get_failed_files_count(), 2);

    fs::remove(folder / "d.pdf");
    EXPECT_EQ(failed->retry_failed_uploads(), 2) << "companions travel but do not count";
    // Whatever returns from quarantine by hand carries the marker retry3, even d, which had none
    // when it failed. One more failure therefore quarantines it again.
    EXPECT_EQ(test::files_below(folder),
              (Files{"retry1__b.pdf", "retry1__b.pdf.dx_", "retry3__c.pdf", "retry3__c.pdf.dx_",
                     "retry3__d.pdf", "retry3__d.pdf.DX_"}));
    EXPECT_TRUE(test::files_below(quarantine()).empty());
}

TEST_F(FailedFilesTest, ManualRetryTakesQuarantinesOfTheLastTenWholeDays) {
    LogCapture logs;
    const fs::path folder = watched("Docs");
    failed->requeue_failed_files({{staged("Docs/retry3__a.pdf", folder), "HTTP 500"}});
    ASSERT_EQ(failed->get_failed_files_count(), 1);

    // Two moments two seconds apart, on either side of midnight. At both the file has been held
    // for more than ten times 24 hours, yet the earlier one still allows the retry: whole days
    // count from the start of the quarantine day, ten at the first and eleven after midnight.
    clock.set(local_time(2024, 5, 25, 0, 0, 1));
    EXPECT_EQ(failed->retry_failed_uploads(), 0);
    EXPECT_EQ(failed->get_failed_files_count(), 1);
    EXPECT_TRUE(logs.has(log::Level::Info,
                         "Skipping retry for a.pdf - file/quarantine older than 10 days"));

    clock.set(local_time(2024, 5, 24, 23, 59, 59));
    EXPECT_EQ(failed->retry_failed_uploads(), 1);
    EXPECT_EQ(test::files_below(folder), Files{"retry3__a.pdf"});
    // The name has not changed since staged() wrote the file under its retry3 name, and neither
    // has the content.
    EXPECT_EQ(read_file(folder / "retry3__a.pdf"), "content of retry3__a.pdf");
    EXPECT_TRUE(fs::is_directory(quarantine()));
    EXPECT_TRUE(fs::is_empty(quarantine())) << "emptied folders below the root go";
    EXPECT_TRUE(logs.has(log::Level::Info, "Retrying 1 failed files - moved back to source"));

    // One more failure quarantines it again at once.
    const auto again = processor->collect_ready_files({folder}, true);
    ASSERT_EQ(again.size(), 1u);
    // The marker that the manual retry gave the file is what sends it straight back; no further
    // rounds are granted.
    failed->requeue_failed_files({{again[0], "HTTP 500"}});
    EXPECT_EQ(failed->get_failed_files_count(), 1);
}

TEST_F(FailedFilesTest, ManualRetryNeverOverwritesAndFallsBackToTheUploadFolders) {
    LogCapture logs;
    const fs::path folder = watched("Docs");
    // Builds a quarantine folder by hand, which allows records that are incomplete or lie outside
    // a day folder.
    auto put = [&](const std::string& place, const nlohmann::ordered_json& record,
                   const std::string& file) {
        write_file(quarantine() / place / file, "quarantined " + file);
        write_record(quarantine() / place / "metadata.json", record, 2);
    };
    nlohmann::ordered_json taken{{"filename", "a.pdf"},
                                 {"original_path", (folder / "a.pdf").string()}};
    // Five situations: a finds its retry name taken, b has no usable source, c has no filename in
    // its record, and e and f lie outside a day folder, so that quarantine_time decides, 13 days
    // old for e and 4 for f. Only b and f go back.
    put("2024-05-14/Docs/a_1", taken, "a.pdf");
    write_file(folder / "retry3__a.pdf", "already here");
    put("2024-05-14/Legal/b_1", {{"filename", "retry1__b.pdf"}, {"original_path", "Unknown"}},
        "retry1__b.pdf");
    put("2024-05-14/Scans/c_1", {{"original_path", (folder / "c.pdf").string()}}, "c.pdf");
    put("misc/Docs/e_1", {{"filename", "e.pdf"}, {"quarantine_time", "2024-05-01 10:00:00.000000"}},
        "e.pdf");
    put("misc/Docs/f_1", {{"filename", "f.pdf"}, {"quarantine_time", "2024-05-10 10:00:00.000000"}},
        "f.pdf");

    EXPECT_EQ(failed->retry_failed_uploads(), 2);

    EXPECT_EQ(read_file(folder / "retry3__a.pdf"), "already here");
    EXPECT_TRUE(
        logs.has(log::Level::Warning, "Destination path " + (folder / "retry3__a.pdf").string() +
                                          " already exists, skipping retry for " +
                                          (quarantine() / "2024-05-14/Docs/a_1/a.pdf").string()));
    // The fallback takes the category from the quarantine path. It goes to the upload folders even
    // though watched() created an FTPS folder, unlike the recovery of stranded files. The retry1
    // marker of b is replaced by retry3.
    EXPECT_EQ(test::files_below(base / "Upload Folders"),
              (Files{"Docs/retry3__f.pdf", "Legal/retry3__b.pdf"}));
    EXPECT_EQ(quarantined(), (Files{"2024-05-14/Docs/a_1/a.pdf", "2024-05-14/Scans/c_1/c.pdf",
                                    "misc/Docs/e_1/e.pdf"}));
}

TEST_F(FailedFilesTest, QuarantinedDocumentsAreCountedWithoutRecordsAndCompanions) {
    // Asked before the quarantine folder exists, which has to give 0 and not an error.
    EXPECT_EQ(failed->get_failed_files_count(), 0);
    write_file(quarantine() / "2024-05-14/Docs/a_1/a.pdf", "x");
    write_file(quarantine() / "2024-05-14/Docs/a_1/metadata.json", "{}");
    // The companion extension is recognised in mixed case too, so only a.pdf and retry3__c.pdf are
    // counted.
    write_file(quarantine() / "2024-05-14/Docs/b_1/b.pdf.Dx_", "x");
    write_file(quarantine() / "2024-05-13/Scans/c_1/retry3__c.pdf", "x");
    EXPECT_EQ(failed->get_failed_files_count(), 2);
}

TEST_F(FailedFilesTest, AFileThatCannotReachQuarantineStaysStagedWithItsRecord) {
    LogCapture logs;
    const fs::path folder = watched("Docs");
    // A plain file with the day's name keeps the quarantine folder from being created, so the move
    // has to fail.
    write_file(quarantine() / "2024-05-14", "a file where the day folder would go");
    const auto file = staged("Docs/retry3__a.pdf", folder);

    failed->requeue_failed_files({{file, "HTTP 500"}});

    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(staging_record_path(file)))
        << "the record keeps the source folder for the next attempt";
    // Found by recovery, it goes back for one more attempt, whose failure quarantines it.
    fs::remove(quarantine() / "2024-05-14");
    restart(clock.now());
    failed->recover_orphaned_temp_files();
    // Recovery leaves the marker at 3: the failed move into quarantine neither raises nor resets
    // it.
    EXPECT_EQ(test::files_below(folder), Files{"retry3__a.pdf"});
    EXPECT_TRUE(quarantined().empty());
    const auto again = processor->collect_ready_files({folder}, true);
    ASSERT_EQ(again.size(), 1u);
    failed->requeue_failed_files({{again[0], "HTTP 500"}});
    const auto held = quarantined();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(read_record(quarantine() / fs::path(held[0]).parent_path() / "metadata.json")
                  ->at("original_path"),
              (folder / "a.pdf").string());
}

TEST_F(FailedFilesTest, AnEmptyStrayOutFolderIsRemovedAfterARequeue) {
    fs::create_directories(base / "Out");
    const fs::path folder = watched("Docs");
    failed->requeue_failed_files({{staged("Docs/a.pdf", folder), "HTTP 500"}});
    EXPECT_FALSE(fs::exists(base / "Out"));

    write_file(base / "Out" / "keep.pdf", "x");
    // With nothing to requeue the call must still be harmless: a stray folder that holds a file
    // stays.
    failed->requeue_failed_files({});
    EXPECT_TRUE(fs::exists(base / "Out" / "keep.pdf"));
}

// A crash counts as an attempt only for the files of a request it cut short while that
// request was being sent: a file whose reading or sending crashes the engine reaches
// quarantine after four crashes, and no other file left in staging pays for it.
TEST_F(FailedFilesTest, ACrashCountsOnlyAgainstTheBatchWhoseRequestItCutShort) {
    struct Case {
        const char* label;
        bool sent;
        Files source;  // after recovery
        Files quarantined;
    };
    // a and d belong to the request, b and c were only staged. Cut short, the crash counts: a was
    // at 3 and is quarantined, d.pdf becomes retry1__d.pdf. Sent whole, it does not count, and all
    // four return under the names they had. b and c keep their names either way.
    const std::vector<Case> cases{
        {"cut short while being sent",
         false,
         {"c.pdf", "retry1__d.pdf", "retry2__b.pdf"},
         {"a.pdf"}},
        {"sent whole, answer awaited",
         true,
         {"c.pdf", "d.pdf", "retry2__b.pdf", "retry3__a.pdf"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = watched(std::string("Docs-") + (c.sent ? "sent" : "cut"));
        const std::string category = folder.filename().string();
        const fs::path a = staged(category + "/retry3__a.pdf", folder);
        const fs::path d = staged(category + "/d.pdf", folder);
        staged(category + "/retry2__b.pdf", folder);
        staged(category + "/c.pdf", folder);
        // Leaves its note in the staging folder, where recovery finds which files were in the
        // request and whether it had gone out whole.
        BatchInFlight batch(temp());
        batch.mark({a, d});
        if (c.sent) {
            batch.mark_sent();
        }
        restart(clock.now());

        failed->recover_orphaned_temp_files();

        EXPECT_EQ(test::files_below(folder), c.source);
        Files held;
        for (const auto& file : quarantined()) {
            // The quarantine still holds the file of the case before, so only the entries of this
            // case's category are looked at.
            if (file.find(category) != std::string::npos) {
                held.push_back(fs::path(file).filename().string());
                EXPECT_NE(record_of(file).find(ORPHAN_RECOVERY_REASON), std::string::npos);
            }
        }
        EXPECT_EQ(held, c.quarantined);
        EXPECT_TRUE(test::files_below(temp()).empty()) << "the note goes with the batch";
    }
}

// A file the backend accepted is only backed up by recovery, whatever its age, and a
// backup that keeps failing leaves it marked in staging, never sent back to its source.
TEST_F(FailedFilesTest, AnAcceptedFileLeftInStagingIsOnlyBackedUp) {
    const fs::path folder = watched("Docs");
    const fs::path file = staged("Docs/retry1__a.pdf", folder);
    // Written just now: not stranded by age, yet left over.
    fs::last_write_time(file, std::chrono::file_clock::from_sys(clock.now()));
    processor->mark_accepted({file});
    // A plain file in the place of the backup folder makes the first backup fail. The file has to
    // stay staged and marked, since sending it back to its source would upload it twice.
    write_file(base / "backup", "a file where the backup folder belongs");
    LogCapture logs;

    failed->recover_orphaned_temp_files();

    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(is_marked_accepted(file));
    EXPECT_TRUE(test::files_below(folder, test::Links::List).empty());
    EXPECT_TRUE(quarantined().empty());
    const auto reports = processor->take_reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("The backup of retry1__a.pdf failed (")) << reports[0];

    fs::remove(base / "backup");
    // The same object recovers again without a restart, and the mark left in staging is enough to
    // finish the backup.
    failed->recover_orphaned_temp_files();

    EXPECT_TRUE(test::files_below(temp(), test::Links::List).empty());
    EXPECT_TRUE(test::files_below(folder, test::Links::List).empty());
    const Files backed_up = test::files_below(base / "backup", test::Links::List);
    // The document and its record. The retry marker is gone from both the folder name and the file
    // name.
    ASSERT_EQ(backed_up.size(), 2u);
    EXPECT_TRUE(std::regex_match(backed_up[0], std::regex(R"(2024-05-14/Docs/a_[0-9_-]+/a\.pdf)")))
        << backed_up[0];
    // The first call handed out the earlier report, so an empty list means that the second
    // recovery had nothing to report.
    EXPECT_TRUE(processor->take_reports().empty());
}

// A power cut right after a batch's answer may lose the accepted marks of its records,
// which are not forced to disk one by one; the journal of accepted files, forced once per
// batch, still has recovery back the batch up instead of sending it again. A journal
// record cut short before its flush ended names nothing.
TEST_F(FailedFilesTest, FilesNamedInTheJournalOfAcceptedFilesAreOnlyBackedUp) {
    const fs::path folder = watched("Docs");
    const fs::path a = staged("Docs/a.pdf", folder);
    const fs::path b = staged("Docs/sub/b.pdf", folder);
    const fs::path c = staged("Docs/c.pdf", folder);
    // Read before mark_accepted changes the records, so that they can be put back as they were.
    const auto records = [&] {
        std::vector<std::string> texts;
        for (const auto& file : {a, b}) {
            texts.push_back(read_file(staging_record_path(file)));
        }
        return texts;
    }();
    processor->mark_accepted({a, b});
    // The records as they were before their marks, as a power cut may leave them.
    write_file(staging_record_path(a), records[0]);
    write_file(staging_record_path(b), records[1]);
    ASSERT_FALSE(is_marked_accepted(a));
    // Ends in the middle of a name, as a write cut short would. c.pdf must not be taken for
    // accepted because of it, or it would be backed up without ever being sent.
    write_file(temp() / ".accepted-2", R"({"accepted": ["Docs/c.p)");
    restart(clock.now());

    failed->recover_orphaned_temp_files();

    EXPECT_TRUE(quarantined().empty());
    EXPECT_EQ(test::files_below(folder), Files{"c.pdf"}) << "the unsent file goes back";
    const Files backed_up = test::files_below(base / "backup", test::Links::List);
    // Two documents with a record each. In sorted order each document comes before its
    // metadata.json, so the documents are at 0 and 2. b.pdf was staged in a subfolder, but its
    // backup folder lies directly below the category.
    ASSERT_EQ(backed_up.size(), 4u);
    EXPECT_TRUE(std::regex_match(backed_up[0], std::regex(R"(2024-05-14/Docs/a_[0-9_-]+/a\.pdf)")))
        << backed_up[0];
    EXPECT_TRUE(std::regex_match(backed_up[2], std::regex(R"(2024-05-14/Docs/b_[0-9_-]+/b\.pdf)")))
        << backed_up[2];
    EXPECT_TRUE(test::files_below(temp(), test::Links::List).empty()) << "the journal went";
}

// A document whose name ends in ".metadata" is a document, not a record, to recovery.
TEST_F(FailedFilesTest, AStrandedDocumentNamedLikeARecordReturnsToItsSource) {
    const fs::path folder = watched("Docs");
    // Its own record gets the suffix once more, report.metadata.metadata, so the suffix alone
    // cannot tell a document from a record.
    staged("Docs/report.metadata", folder);
    // A record whose file went away stays a record.
    nlohmann::ordered_json record;
    record["original_path"] = (folder / "gone.pdf").string();
    record["staged_at"] = format_timestamp_micro(platform::to_local(clock.now()));
    write_record(temp() / "Docs" / "gone.pdf.metadata", record, -1);
    restart(clock.now());

    failed->recover_orphaned_temp_files();

    EXPECT_EQ(test::files_below(folder, test::Links::List), Files{"report.metadata"});
    EXPECT_EQ(read_file(folder / "report.metadata"), "content of report.metadata");
}

// A record left without its file (a crash between the file's move and its record's
// removal) goes with the folders it alone kept; a record beside its file stays.
TEST_F(FailedFilesTest, RecoveryRemovesAStagingRecordWhoseFileIsGone) {
    const fs::path folder = watched("Docs");
    nlohmann::ordered_json record;
    record["original_path"] = (folder / "gone.pdf").string();
    record["staged_at"] = format_timestamp_micro(platform::to_local(clock.now()));
    fs::create_directories(temp() / "Scans" / "2024");
    write_record(temp() / "Scans" / "2024" / "gone.pdf.metadata", record, -1);
    // Staged just now, after the start set below, so it belongs to the running engine. Recovery
    // must leave it and its record alone while it clears away the lone one.
    const fs::path young = document(temp() / "Docs" / "young.pdf", 0s);
    record["original_path"] = (folder / "young.pdf").string();
    write_record(staging_record_path(young), record, -1);
    restart(clock.now() - 10s);

    failed->recover_orphaned_temp_files();

    EXPECT_EQ(test::files_below(temp(), test::Links::List),
              (Files{"Docs/young.pdf", "Docs/young.pdf.metadata"}));
    EXPECT_FALSE(fs::exists(temp() / "Scans"));
}

// A power cut can leave a staging record empty: a document beside such a record returns
// to the folder below its category that its staging folders repeat, and an empty record
// whose document is gone is removed, not sent back as a document of its own.
TEST_F(FailedFilesTest, RecoveryRebuildsWhatAnEmptiedStagingRecordLost) {
    const fs::path folder = watched("Docs");
    // The staging path Docs/2024/May repeats this folder. With the record empty, that path is the
    // only trace of where a.pdf came from.
    fs::create_directories(folder / "2024" / "May");
    const fs::path kept = staged("Docs/2024/May/a.pdf", std::nullopt);
    test::write_file(staging_record_path(kept), "");
    const fs::path lone = staged("Docs/b.pdf", std::nullopt);
    test::write_file(staging_record_path(lone), "");
    fs::create_directories(temp() / "Docs" / "2023");
    test::write_file(temp() / "Docs" / "2023" / "gone.pdf.metadata", "");
    restart(clock.now());

    failed->recover_orphaned_temp_files();

    EXPECT_EQ(test::files_below(folder, test::Links::List), (Files{"2024/May/a.pdf", "b.pdf"}));
    EXPECT_EQ(read_file(folder / "2024" / "May" / "a.pdf"), "content of a.pdf");
    EXPECT_TRUE(test::files_below(temp(), test::Links::List).empty());
}

// A source folder swapped for a link while its file was staged never receives the file
// in the link's target; the file waits in staging with its record and the reason is
// reported.
TEST_F(FailedFilesTest, ASourceFolderSwappedForALinkReceivesNothing) {
    const fs::path folder = watched("Docs");
    fs::create_directories(folder / "Sub");
    const fs::path file = staged("Docs/Sub/a.pdf", folder / "Sub");
    const fs::path outside = tree / "outside";
    fs::create_directories(outside);
    // The real folder is moved aside, not deleted, so the test can check that the file reached
    // neither the link's target nor the old folder.
    fs::rename(folder / "Sub", tree / "moved-away");
    fs::create_symlink(outside, folder / "Sub");

    failed->requeue_failed_files({{file, "HTTP 400"}});

    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(tree / "moved-away"));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_TRUE(fs::exists(staging_record_path(file)));
    const auto reports = processor->take_reports();
    ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(reports);
    EXPECT_NE(reports[0].find("is a symbolic link and is not followed"), std::string::npos)
        << reports[0];
}

// "Retry Failed Uploads" sends a quarantined file back to the folder its record names;
// that folder swapped for a link receives nothing, and the file stays in quarantine.
TEST_F(FailedFilesTest, ARetryNeverSendsAFileThroughALinkedSourceFolder) {
    const fs::path folder = watched("Docs");
    fs::create_directories(folder / "Sub");
    // The marker is already at 3, so this failure quarantines the file while its source is still a
    // real folder. The swap comes afterwards.
    failed->requeue_failed_files({{staged("Docs/Sub/retry3__a.pdf", folder / "Sub"), "HTTP 500"}});
    ASSERT_EQ(failed->get_failed_files_count(), 1);
    const fs::path outside = tree / "outside";
    fs::create_directories(outside);
    fs::rename(folder / "Sub", tree / "moved-away");
    fs::create_symlink(outside, folder / "Sub");

    // The refused file does not count as retried, and it stays in quarantine for a later try.
    EXPECT_EQ(failed->retry_failed_uploads(), 0);

    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_TRUE(fs::is_empty(tree / "moved-away"));
    EXPECT_EQ(failed->get_failed_files_count(), 1);
    const auto reports = processor->take_reports();
    ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(reports);
    EXPECT_NE(reports[0].find("is a symbolic link and is not followed"), std::string::npos)
        << reports[0];
}

// A file bound for quarantine leaves only the staging folder it was staged into and
// lands only below the quarantine: a folder of either swapped for a link moves nothing
// (not even a file of the same name in the link's target), and the file waits in
// staging with its record.
TEST_F(FailedFilesTest, QuarantineNeverMovesAFileThroughALinkedFolder) {
    const fs::path folder = watched("Docs");
    fs::create_directories(folder / "Sub");
    struct Case {
        const char* name;
        fs::path swapped;
    };
    for (const Case& swap : {Case{"staging", temp() / "Docs" / "Sub"},
                             Case{"quarantine", quarantine() / "2024-05-14" / "Docs"}}) {
        SCOPED_TRACE(swap.name);
        const fs::path file = staged("Docs/Sub/retry3__a.pdf", folder / "Sub");
        const fs::path outside = tree / "outside";
        fs::create_directories(outside);
        if (swap.swapped == file.parent_path()) {
            // A file and record of the same names in the link's target. A move that followed the
            // link would find and take them, and comparing with planted would show it.
            write_file(outside / "retry3__a.pdf", "not staged here");
            write_file(outside / "retry3__a.pdf.metadata", read_file(staging_record_path(file)));
        }
        // Needed for the quarantine case, where the folder does not exist yet and could not be
        // renamed; the staging folder is already there.
        fs::create_directories(swap.swapped);
        fs::rename(swap.swapped, tree / "moved-away");
        const Files planted = test::files_below(outside, test::Links::List);
        fs::create_symlink(outside, swap.swapped);

        failed->requeue_failed_files({{file, "HTTP 500"}});

        EXPECT_EQ(test::files_below(outside, test::Links::List), planted);
        EXPECT_TRUE(quarantined().empty()) << testing::PrintToString(quarantined());
        // In the staging case the real folder with the file and its record now lies in moved-away;
        // in the other case both are still in staging. Two entries mean that neither was lost.
        const fs::path kept = swap.swapped == file.parent_path() ? tree / "moved-away" : temp();
        EXPECT_EQ(test::files_below(kept, test::Links::List).size(), 2u)
            << testing::PrintToString(test::files_below(kept, test::Links::List));
        const auto reports = processor->take_reports();
        ASSERT_EQ(reports.size(), 1u) << testing::PrintToString(reports);
        EXPECT_NE(reports[0].find("is a symbolic link and is not followed"), std::string::npos)
            << reports[0];
        // Removes the link itself and not what it points to. All of this has to go before the next
        // case, which uses the same names.
        fs::remove(swap.swapped);
        fs::remove_all(outside);
        fs::remove_all(tree / "moved-away");
        fs::remove_all(temp());
    }
}

}  // namespace
}  // namespace tarvel::core
