// The records of the upload tree after a power cut. Once a file has left staging, its
// record there is gone, so the record beside it in the backup, unsupported or
// quarantine tree is all that tells where it came from; an accepted mark replaces a
// staging record. Each runs on a loop-mounted ext4 disk whose power is cut right after
// a later commit of the file system's journal (as the next file's accepted mark forces
// one), which makes the folder changes durable but not a record that was never forced
// to disk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/signin/auth_app.hpp"
#include "core/upload/accepted_journal.hpp"
#include "core/upload/batch_in_flight.hpp"
#include "core/upload/failed_files.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/upload_cycle.hpp"
#include "core/upload/upload_manager.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/loop_disk.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uintmax_t DISK_SIZE = 64ull * 1024 * 1024;

class RecordsAfterPowerCutTest : public testing::Test {
  protected:
    void SetUp() override {
        try {
            disk_.emplace(dir_.path(), DISK_SIZE);
        } catch (const test::LoopDiskRefused& e) {
            GTEST_SKIP() << "no power-cut disk here: " << e.what();
        }
        base = disk_->mount_point() / "Brovik";
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->set("DIRECTORIES", "base_dir", base.string());
        config->set("SETTINGS", "allowed_extensions", "pdf");
        processor = std::make_unique<FileProcessor>(*config, clock);
    }

    // A document in the watched folder, staged by a manual cycle.
    std::vector<fs::path> stage(const std::string& name) {
        const fs::path folder = base / "FTPS" / "Out" / "Docs";
        test::write_file(folder / name, "content of " + name);
        test::set_modified(folder / name, clock.now() - 2min);
        return processor->collect_ready_files({folder}, true).paths();
    }

    // Forces a commit of the journal through another file, then cuts the power and
    // boots the copy.
    void cut_after_a_journal_commit() {
        const fs::path other = disk_->mount_point() / "other";
        test::write_file(other, "x");
        const int fd = ::open(other.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
        disk_->cut();
        ASSERT_LT(disk_->boot_copy().exit_code, 4);
    }

    // Every record below the folder, read back: none may be empty or torn.
    void expect_whole_records_below(const fs::path& folder, const std::string& original) {
        int records = 0;
        for (const auto& file : test::files_below(folder, test::Links::List)) {
            if (fs::path(file).filename() != "metadata.json") {
                continue;
            }
            ++records;
            const auto record = read_record(folder / file);
            ASSERT_TRUE(record) << file << " holds \"" << test::read_file(folder / file) << "\"";
            EXPECT_EQ(text_member(*record, "original_path"), original);
        }
        EXPECT_EQ(records, 1) << "one record below " << folder;
    }

    test::TempDir dir_;
    std::optional<test::LoopDisk> disk_;
    test::IsolatedMachine machine;
    test::FakeClock clock{test::local_time(2024, 5, 14, 14, 5, 9), 1us};
    fs::path base;
    std::unique_ptr<ConfigFact> config;
    std::unique_ptr<FileProcessor> processor;
};

TEST_F(RecordsAfterPowerCutTest, ABackupRecordIsWholeAfterACut) {
    const auto staged = stage("a.pdf");
    ASSERT_EQ(staged.size(), 1u);
    processor->backup_files(staged);

    cut_after_a_journal_commit();

    expect_whole_records_below(base / "backup",
                               (base / "FTPS" / "Out" / "Docs" / "a.pdf").string());
}

TEST_F(RecordsAfterPowerCutTest, AnUnsupportedRecordIsWholeAfterACut) {
    EXPECT_TRUE(stage("letter.docx").empty());

    cut_after_a_journal_commit();

    expect_whole_records_below(base / "Unsupported Files",
                               (base / "FTPS" / "Out" / "Docs" / "letter.docx").string());
}

TEST_F(RecordsAfterPowerCutTest, AQuarantineRecordIsWholeAfterACut) {
    const auto staged = stage("retry3__b.pdf");
    ASSERT_EQ(staged.size(), 1u);
    std::mutex cycle_lock;
    FailedFiles failed(*config, *processor, cycle_lock, clock.now() - 10s, clock);
    failed.requeue_failed_files({{staged.front(), "Server refused the file"}});

    cut_after_a_journal_commit();

    expect_whole_records_below(base / "System" / "Failed",
                               (base / "FTPS" / "Out" / "Docs" / "b.pdf").string());
}

// While the disk takes no writes, the batch's journal record cannot reach it: it must not
// stand under its name yet, the staging records must read as they were, and the record
// names the batch once the disk takes writes again.
TEST_F(RecordsAfterPowerCutTest, AnAcceptedBatchTakesItsJournalRecordOnlyOnceItIsOnDisk) {
    auto staged = stage("c.pdf");
    const auto more = stage("d.pdf");
    staged.insert(staged.end(), more.begin(), more.end());
    ASSERT_EQ(staged.size(), 2u);
    const fs::path temp = staged[0].parent_path().parent_path();
    ::sync();

    disk_->hold_writes();
    std::thread marking([&] { processor->mark_accepted(staged); });
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(AcceptedJournal(temp).files().empty()) << "named before it is on disk";
    for (const auto& file : staged) {
        EXPECT_TRUE(read_record(staging_record_path(file))) << file;
    }
    disk_->release_writes();
    marking.join();
    EXPECT_EQ(AcceptedJournal(temp).files(), (std::set<fs::path>{staged.begin(), staged.end()}));
}

// A batch's record is prepared on disk before its request goes out; an answer that
// accepts all of it names that very file, one that refuses part of it writes its own.
// Either way the journal holds exactly the accepted files after a cut right after the
// answer, and a batch that got no answer is in no record.
TEST_F(RecordsAfterPowerCutTest, TheJournalHoldsExactlyTheAcceptedFilesAfterACut) {
    struct Case {
        const char* name;
        std::size_t accepted;  // of the batch's three files
        bool answered;
    };
    const Case cases[] = {
        {"all accepted", 3, true}, {"one refused", 2, true}, {"no answer", 0, false}};
    const fs::path temp = base / "System" / "temp";
    const auto inode = [](const fs::path& path) {
        struct stat status {};
        return ::stat(path.c_str(), &status) == 0 ? status.st_ino : 0;
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<fs::path> batch;
        for (const char* name : {"e.pdf", "f.pdf", "g.pdf"}) {
            const auto staged = stage(std::to_string(round) + "-" + name);
            batch.insert(batch.end(), staged.begin(), staged.end());
        }
        ++round;
        ASSERT_EQ(batch.size(), 3u);
        const std::vector<fs::path> accepted(batch.begin(), batch.begin() + c.accepted);

        AcceptedJournal(temp).prepare(batch);
        const auto prepared = inode(temp / PREPARED_RECORD_NAME);
        ASSERT_NE(prepared, 0u);
        if (c.answered) {
            AcceptedJournal(temp).record(accepted);
            EXPECT_FALSE(fs::exists(temp / PREPARED_RECORD_NAME));
            EXPECT_EQ(inode(temp / ".accepted-1") == prepared, c.accepted == batch.size())
                << "the prepared record is named where, and only where, it names the batch";
        }
        cut_after_a_journal_commit();

        EXPECT_EQ(AcceptedJournal(temp).files(),
                  (std::set<fs::path>{accepted.begin(), accepted.end()}));
        AcceptedJournal(temp).clear();
        EXPECT_FALSE(fs::exists(temp / PREPARED_RECORD_NAME));
    }
}

// A whole cycle against the reference backend, whose answer is held back: the power is
// cut while the batch awaits it, after the note of the batch in flight forced the disk
// to take the names of the cycle's staging records.
class StagingRecordsAfterPowerCutTest : public RecordsAfterPowerCutTest {
  protected:
    static constexpr const char* TOKEN = "power-cut-token";
    test::Standin standin{{"--token", TOKEN}};
    test::ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    test::ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};

    void SetUp() override {
        RecordsAfterPowerCutTest::SetUp();
        if (IsSkipped()) {
            return;
        }
        config->is_dev_mode = false;
        config->set("SETTINGS", "upload_url", standin.base_url());
        config->set("AUTH", "oauth_token", TOKEN);
        config->save_config();
    }

    // Runs a cycle over the documents (relative to the watched folder "Docs") and cuts
    // the power while its batch awaits the answer; the copy is the disk afterwards.
    void cut_while_the_batch_awaits_its_answer(const std::vector<std::string>& documents) {
        const fs::path folder = base / "FTPS" / "Out" / "Docs";
        for (const auto& name : documents) {
            test::write_file(folder / name, "content of " + name);
            test::set_modified(folder / name, clock.now() - 2min);
        }
        ::sync();
        UploadManager uploader(*config, [](std::chrono::seconds) {});
        AuthApp auth(*config);
        UploadCycle upload_cycle(
            *config, uploader, [&auth] { return auth.validate_token(); }, clock);
        standin.control({{"delay_ms", {{"upload", 4000}}}});
        CycleRequest manual;
        manual.manual = true;
        std::thread cycle([&] { upload_cycle.run(manual); });
        const bool awaiting = test::wait_until(
            [&] {
                return fs::exists(base / "System" / "temp" / BATCH_IN_FLIGHT_NAME) &&
                       standin.control(nlohmann::json::object())["requests"]["upload"] == 1;
            },
            3s);
        if (awaiting) {
            disk_->cut();
        }
        cycle.join();
        ASSERT_TRUE(awaiting) << "the batch never went out";
        ASSERT_LT(disk_->boot_copy().exit_code, 4);
    }
};

TEST_F(StagingRecordsAfterPowerCutTest, EveryStagingRecordIsWholeAfterACutWithItsBatchInFlight) {
    const std::vector<std::string> documents{"a.pdf", "b.pdf", "2024/c.pdf", "2024/May/d.pdf"};
    cut_while_the_batch_awaits_its_answer(documents);

    const fs::path temp = base / "System" / "temp";
    for (const auto& name : documents) {
        const fs::path staged = temp / "Docs" / name;
        ASSERT_TRUE(fs::exists(staged)) << name << " is no longer staged after the cut";
        const auto record = read_record(staging_record_path(staged));
        ASSERT_TRUE(record) << name << "'s record holds \""
                            << test::read_file(staging_record_path(staged)) << "\"";
        EXPECT_EQ(text_member(*record, "original_path"),
                  (base / "FTPS" / "Out" / "Docs" / name).string());
    }
}

// While the disk takes no writes, the records of a backup group cannot reach it: no file
// of the group may leave staging yet, nor any record stand under its name; once the disk
// takes writes again, every file is backed up with its whole record.
TEST_F(RecordsAfterPowerCutTest, ABackupGroupLeavesStagingOnlyOnceItsRecordsAreOnDisk) {
    auto staged = stage("e.pdf");
    const auto more = stage("f.pdf");
    staged.insert(staged.end(), more.begin(), more.end());
    ASSERT_EQ(staged.size(), 2u);
    ::sync();

    disk_->hold_writes();
    std::thread backing_up([&] { processor->backup_files(staged); });
    std::this_thread::sleep_for(500ms);
    for (const auto& file : staged) {
        EXPECT_TRUE(fs::exists(file)) << file << " left staging before its record is on disk";
    }
    const auto named = [&] {
        int records = 0;
        for (const auto& file : test::files_below(base / "backup", test::Links::List)) {
            records += fs::path(file).filename() == "metadata.json" ? 1 : 0;
        }
        return records;
    };
    EXPECT_EQ(named(), 0);
    disk_->release_writes();
    backing_up.join();

    EXPECT_EQ(named(), 2);
    for (const auto& file : staged) {
        EXPECT_FALSE(fs::exists(file)) << file;
        expect_whole_records_below(processor->last_backups().at(file).parent_path(),
                                   (base / "FTPS" / "Out" / "Docs" / file.filename()).string());
    }
}

}  // namespace
}  // namespace tarvel::core
