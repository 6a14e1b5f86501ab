#include "core/upload/backup.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/upload/failed_files.hpp"
#include "core/upload/file_processor.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BackupTest : public testing::Test {
  protected:
    void SetUp() override {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->set("DIRECTORIES", "base_dir", base.string());
    }

    fs::path watched() const { return base / "FTPS" / "Out" / "Docs"; }
    fs::path temp() const { return base / "System" / "temp"; }

    // Documents staged by a manual cycle and accepted by the backend.
    std::vector<fs::path> accepted(FileProcessor& files, const std::vector<std::string>& names) {
        for (const auto& name : names) {
            test::write_file(watched() / name, "content of " + name);
            test::set_modified(watched() / name, clock.now() - 2min);
        }
        auto staged = files.collect_ready_files({watched()}, true).paths();
        files.mark_accepted(staged);
        return staged;
    }

    // Each document once in the backup, in a folder of its own with its whole record
    // beside it, and nothing else there: no temporary, no note, no second copy.
    void expect_each_backed_up_once(const std::vector<std::string>& names) {
        const fs::path root = base / "backup";
        std::map<std::string, int> copies;
        for (const auto& file : test::files_below(root, test::Links::List)) {
            const fs::path path = root / file;
            const std::string name = path.filename().string();
            if (name == RECORD_FILE_NAME) {
                continue;
            }
            ASSERT_NE(name.front(), '.') << "left behind: " << file;
            ++copies[name];
            EXPECT_EQ(test::read_file(path), "content of " + name);
            const auto record = read_record(path.parent_path() / std::string(RECORD_FILE_NAME));
            ASSERT_TRUE(record) << "no whole record beside " << file;
            EXPECT_EQ(text_member(*record, "filename"), name);
            EXPECT_EQ(text_member(*record, "original_path"), (watched() / name).string());
        }
        for (const auto& name : names) {
            EXPECT_EQ(copies[name], 1) << name;
        }
        EXPECT_EQ(copies.size(), names.size());
    }

    test::IsolatedMachine machine;
    test::TempDir tree;
    fs::path base = tree / "Brovik";
    test::FakeClock clock{test::local_time(2024, 5, 14, 14, 5, 9), 1us};
    std::unique_ptr<ConfigFact> config;
};

// A crash between a file's move into its backup folder and its record taking its name,
// for the first, a middle and the last file of a group: the recovery that the next
// engine runs gives every file that reached the backup its record and backs up the rest,
// each once, leaving nothing in staging and no temporary in the backup.
TEST_F(BackupTest, RecoveryFinishesABackupKilledAfterAnyOfItsMoves) {
    const std::vector<std::string> names{"a.pdf", "b.pdf", "c.pdf"};
    for (int killed_after = 1; killed_after <= 3; ++killed_after) {
        SCOPED_TRACE(testing::Message() << "killed after move " << killed_after);
        fs::remove_all(base);
        {
            FileProcessor files(*config, clock);
            const auto staged = accepted(files, names);
            ASSERT_EQ(staged.size(), names.size());
            test::ChildProcess child([&] {
                int moved = 0;
                files.on_backed_up = [&](const fs::path&) {
                    if (++moved == killed_after) {
                        test::signal_this_process(test::Signal::Kill);
                    }
                };
                files.backup_files(staged);
                return 0;
            });
            ASSERT_EQ(child.wait(), -SIGKILL);
        }
        clock.set(clock.now() + 1s);
        FileProcessor files(*config, clock);
        std::mutex cycle_lock;
        FailedFiles failed(*config, files, cycle_lock, clock.now(), clock);

        failed.recover_orphaned_temp_files();

        expect_each_backed_up_once(names);
        EXPECT_TRUE(test::files_below(temp(), test::Links::List).empty())
            << testing::PrintToString(test::files_below(temp(), test::Links::List));
    }
}

}  // namespace
}  // namespace tarvel::core
