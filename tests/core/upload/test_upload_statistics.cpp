/*
 * Checks the upload counters kept in a JSON file: reading a missing or partial file, adding one
 * cycle's counts, refusing bad input, and two processes updating at once. Tests share a fixture
 * with a temporary directory and a clock they can move. Nearly every call goes through a newly
 * built statistics object, so totals that carry over come from the file and not from the object.
 * The failure tests compare the file text before and after, because a refused call must leave it
 * as it was.
 */
#include "core/upload/upload_statistics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;
using std::chrono::system_clock;
using test::local_time;
using test::read_file;
using test::TempDir;
using test::write_file;

class UploadStatisticsTest : public ::testing::Test {
  protected:
    // The fixture creates neither level below the temporary directory, so a first record() has to
    // create both.
    fs::path folder() const { return dir_ / "base" / "System"; }
    fs::path file() const { return folder() / "metrics.json"; }
    UploadStatistics statistics() const {
        // The clock reads now_ on each call, so a test moves time by assigning now_. The object
        // points back into the fixture and must not outlive it.
        return UploadStatistics(folder(), [this] { return now_; });
    }

    TempDir dir_;
    system_clock::time_point now_ = local_time(2024, 5, 31, 14, 5, 9);
};

TEST_F(UploadStatisticsTest, MissingFileReadsAsDefaultRecordAndIsNotCreated) {
    EXPECT_EQ(statistics().read(),
              ordered_json({{"total_uploaded", 0}, {"total_failed", 0}, {"timestamp", nullptr}}));
    // Reading has no side effect on disk: not even the folder may appear.
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(UploadStatisticsTest, RecordsTotalsAndLastCycleFigures) {
    // 2 documents and 1 companion accepted, 1 failed, 4 staged: the caller leaves the
    // companion out of the accepted documents but counts it as staged.
    const ordered_json first = statistics().record(2, 1, 4);
    const ordered_json expected_first = {
        {"total_uploaded", 2},     {"total_failed", 1},      {"timestamp", "2024-05-31 14:05:09"},
        {"success_last_cycle", 2}, {"failed_last_cycle", 1}, {"staged_last_cycle", 4},
    };
    // Comparing dumped text pins the key order as well as the values.
    EXPECT_EQ(first.dump(), expected_first.dump());
    EXPECT_EQ(read_file(file()), expected_first.dump(2));

    now_ = local_time(2024, 6, 1, 0, 0, 1);
    // Omitted failed and staged counts are taken as 0. Totals accumulate, 2 + 3 = 5 and 1 + 0 = 1,
    // while the last-cycle figures are replaced, so staged drops from 4 to 0.
    const ordered_json second = statistics().record(3);
    EXPECT_EQ(second["total_uploaded"], 5);
    EXPECT_EQ(second["total_failed"], 1);
    EXPECT_EQ(second["timestamp"], "2024-06-01 00:00:01");
    EXPECT_EQ(second["success_last_cycle"], 3);
    EXPECT_EQ(second["failed_last_cycle"], 0);
    EXPECT_EQ(second["staged_last_cycle"], 0);
    EXPECT_EQ(statistics().read(), second);
}

TEST_F(UploadStatisticsTest, KeepsOtherKeysInTheirPlace) {
    // total_failed is absent here and counts from 0, so the update gives 7 + 1 = 8 and 0 + 2 = 2.
    write_file(file(), R"({"note": "kept", "total_uploaded": 7, "extra": [1, {"a": true}]})");
    const ordered_json written = statistics().record(1, 2, 3);
    const ordered_json on_disk = ordered_json::parse(read_file(file()));
    EXPECT_EQ(on_disk, written);
    std::vector<std::string> keys;
    for (const auto& [key, value] : on_disk.items()) {
        keys.push_back(key);
    }
    // Existing keys keep their position even when their value changes; missing ones are appended
    // behind them.
    EXPECT_EQ(keys, (std::vector<std::string>{"note", "total_uploaded", "extra", "total_failed",
                                              "timestamp", "success_last_cycle",
                                              "failed_last_cycle", "staged_last_cycle"}));
    EXPECT_EQ(on_disk["note"], "kept");
    EXPECT_EQ(on_disk["extra"], ordered_json::parse(R"([1, {"a": true}])"));
    EXPECT_EQ(on_disk["total_uploaded"], 8);
    EXPECT_EQ(on_disk["total_failed"], 2);
}

TEST_F(UploadStatisticsTest, ReadFillsMissingFailedCounterAndTimestamp) {
    // Only total_uploaded is given; a file that has total_failed without it is refused as damaged.
    write_file(file(), R"({"total_uploaded": 12})");
    EXPECT_EQ(statistics().read(),
              ordered_json({{"total_uploaded", 12}, {"total_failed", 0}, {"timestamp", nullptr}}));
}

TEST_F(UploadStatisticsTest, DamagedCounterFailsEveryReadAndUpdateAndStaysUnchanged) {
    // Each text is valid JSON, so the refusal comes from checking the values and not from parsing.
    // 2.0 is refused although it is whole, because it parses as a floating-point number. The last
    // two are not objects at all.
    const char* damaged[] = {
        R"({"total_uploaded": true, "total_failed": 0})",
        R"({"total_uploaded": -1, "total_failed": 0})",
        R"({"total_uploaded": 2.5, "total_failed": 0})",
        R"({"total_uploaded": 2.0})",
        R"({"total_uploaded": "7"})",
        R"({"total_uploaded": null})",
        R"({"total_failed": 3})",
        R"({"total_uploaded": 4, "total_failed": false})",
        R"({"total_uploaded": 4, "total_failed": -2})",
        R"({"total_uploaded": 4, "total_failed": 0.5})",
        R"({"total_uploaded": 4, "total_failed": "1"})",
        R"([{"total_uploaded": 4}])",
        R"(42)",
    };
    for (const char* text : damaged) {
        write_file(file(), text);
        // std::function gives both lambdas one type, which the braced list needs. The counts
        // passed to record() are valid, so only the stored text can cause the error.
        for (const auto& attempt : {std::function<void()>([&] { statistics().read(); }),
                                    std::function<void()>([&] { statistics().record(1, 1, 2); })}) {
            try {
                attempt();
                ADD_FAILURE() << "accepted " << text;
            } catch (const ValueError& e) {
                EXPECT_STREQ(e.what(), "Invalid upload statistics; existing counter was preserved")
                    << text;
            }
        }
        EXPECT_EQ(read_file(file()), text);
    }
}

TEST_F(UploadStatisticsTest, CorruptedFileFailsAndStaysUnchanged) {
    // The last text is well-formed but its number exceeds a double. nlohmann reports that as
    // out_of_range and not as parse_error, yet callers must see JSONDecodeError for both.
    const char* corrupted[] = {"", "{\"total_uploaded\": 4", "not json", "{\"total_uploaded\": 4}}",
                               "{\"total_uploaded\": 1E400}"};
    for (const char* text : corrupted) {
        write_file(file(), text);
        EXPECT_THROW(statistics().read(), JSONDecodeError) << text;
        EXPECT_THROW(statistics().record(1), JSONDecodeError) << text;
        EXPECT_EQ(read_file(file()), text);
    }
}

TEST_F(UploadStatisticsTest, NegativeCountsAreRefusedWithoutWriting) {
    write_file(file(), R"({"total_uploaded": 4})");
    // One negative count in each position, so every argument is checked by itself.
    const std::int64_t counts[][3] = {{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}};
    for (const auto& c : counts) {
        try {
            statistics().record(c[0], c[1], c[2]);
            ADD_FAILURE() << "accepted " << c[0] << " " << c[1] << " " << c[2];
        } catch (const ValueError& e) {
            EXPECT_STREQ(e.what(), "Document counts must be nonnegative integers");
        }
    }
    EXPECT_EQ(read_file(file()), R"({"total_uploaded": 4})");
}

TEST_F(UploadStatisticsTest, ConcurrentUpdatesFromTwoProcessesLoseNoIncrement) {
    constexpr int ROUNDS = 40;
    const auto writer = [this] {
        // Each process builds its own object and shares only the file. If reading and writing back
        // were not one locked step, both could read 10 and both write 11, losing an increment.
        UploadStatistics own(folder());
        for (int i = 0; i < ROUNDS; ++i) {
            own.record(1, 2, 3);
        }
        return 0;
    };
    test::ChildProcess first(writer);
    // Both children start before either is waited for; otherwise they would run one after the
    // other and never compete.
    test::ChildProcess second(writer);
    ASSERT_EQ(first.wait(), 0);
    ASSERT_EQ(second.wait(), 0);
    const ordered_json result = statistics().read();
    // Two writers of 40 rounds give 80 uploaded and 160 failed. Staged stays 3 because it
    // describes only the last cycle.
    EXPECT_EQ(result["total_uploaded"], 2 * ROUNDS);
    EXPECT_EQ(result["total_failed"], 4 * ROUNDS);
    EXPECT_EQ(result["staged_last_cycle"], 3);
}

}  // namespace
}  // namespace tarvel::core
