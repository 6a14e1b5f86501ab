/*
 * Checks how DailyReports keeps a per-day upload history in one JSON file and how format_report
 * turns one day of it into text. Each record call adds to the entry of its local day, and the
 * tests then read the result back through read, day or the file itself, so the stored form and the
 * returned form are both pinned. Fixed times are passed in where an expected day or time is named,
 * which keeps midnight and the 90-day limit exact. The FormatReport tests touch no file and pass
 * hand-written day records.
 */
#include "core/upload/daily_reports.hpp"

#include <gtest/gtest.h>

#include <set>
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

// Builds entries in the stored form so that a long history can be seeded in one write. With prefix
// "old" and count 4900 the names run from old0 to old4899, all with the same time.
ordered_json documents_named(const std::string& prefix, int count, const std::string& time) {
    ordered_json list = ordered_json::array();
    for (int i = 0; i < count; ++i) {
        list.push_back({{"time", time}, {"name", prefix + std::to_string(i)}});
    }
    return list;
}

class DailyReportsTest : public ::testing::Test {
  protected:
    fs::path file() const { return dir_ / "daily-reports.json"; }
    // Parses the file anew on each call, so a check sees what reached the disk and not what
    // reports_ may hold.
    ordered_json stored() const { return ordered_json::parse(read_file(file())); }

    // Must stay ahead of reports_ and staging_: members are initialized in declaration order and
    // both are built from this path.
    TempDir dir_;
    DailyReports reports_{dir_.path()};
    const fs::path staging_ = dir_ / "base" / "System" / "Staging" / "Invoices";
};

TEST_F(DailyReportsTest, RecordsDocumentsWithoutCompanionsInOrder) {
    // The two companions are skipped whatever the case of their suffix, so four paths add two
    // documents. The retry marker stays part of the recorded name.
    reports_.record({staging_ / "a.pdf", staging_ / "a.pdf.dx_", staging_ / "b.tif.DX_",
                     staging_ / "retry2__invoice.pdf"},
                    1, local_time(2024, 5, 31, 14, 5, 9));
    reports_.record({staging_ / "c.pdf"}, 2, local_time(2024, 5, 31, 18, 0, 0));
    // A cycle that delivered nothing still counts. It adds no name, but brings the failures to 1 +
    // 2 + 3 = 6 and the cycles to 3.
    reports_.record({}, 3, local_time(2024, 5, 31, 23, 59, 59));

    const ordered_json expected = ordered_json::parse(R"({
        "2024-05-31": {
            "uploaded": 3, "failed": 6, "cycles": 3,
            "documents": [
                {"time": "14:05:09", "name": "a.pdf"},
                {"time": "14:05:09", "name": "retry2__invoice.pdf"},
                {"time": "18:00:00", "name": "c.pdf"}
            ],
            "names_truncated": false
        }
    })");
    // Comparing the text and not just the parsed value also fixes the key order, the two-space
    // indentation and the absence of a final newline.
    EXPECT_EQ(read_file(file()), expected.dump(2));
    EXPECT_EQ(reports_.read(), expected);
}

TEST_F(DailyReportsTest, LocalMidnightStartsANewDay) {
    // The two calls are one second apart, yet each must open its own entry, with the cycle count
    // of the new day starting again at 1.
    reports_.record({staging_ / "late.pdf"}, 0, local_time(2024, 5, 31, 23, 59, 59));
    reports_.record({staging_ / "early.pdf"}, 0, local_time(2024, 6, 1, 0, 0, 0));
    const ordered_json history = stored();
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history["2024-05-31"]["documents"][0]["name"], "late.pdf");
    EXPECT_EQ(history["2024-06-01"]["documents"][0]["name"], "early.pdf");
    EXPECT_EQ(history["2024-06-01"]["cycles"], 1);
}

TEST_F(DailyReportsTest, NameListStopsAt5000WhileCountsGoOn) {
    ordered_json history;
    // Seeds a day that is 100 names short of the limit, so the next call has to cross it partway
    // through its list.
    history["2024-05-31"] = {{"uploaded", 4900},
                             {"failed", 0},
                             {"cycles", 7},
                             {"documents", documents_named("old", 4900, "08:00:00")},
                             {"names_truncated", false}};
    write_file(file(), history.dump(2));

    std::vector<fs::path> accepted;
    for (int i = 0; i < 300; ++i) {
        accepted.push_back(staging_ / ("new" + std::to_string(i)));
    }
    reports_.record(accepted, 0, local_time(2024, 5, 31, 9, 0, 0));
    ordered_json day = stored()["2024-05-31"];
    // The count takes all 300 new files, 4900 + 300 = 5200, although the list has room for only
    // 100 of their names.
    EXPECT_EQ(day["uploaded"], 5200);
    EXPECT_EQ(day["cycles"], 8);
    ASSERT_EQ(day["documents"].size(), 5000u);
    EXPECT_EQ(day["documents"][4899]["name"], "old4899");
    EXPECT_EQ(day["documents"][4900], ordered_json({{"time", "09:00:00"}, {"name", "new0"}}));
    // Slots 4900 to 4999 go to new0 to new99. The other 200 names are dropped, which the flag
    // below records.
    EXPECT_EQ(day["documents"][4999]["name"], "new99");
    EXPECT_EQ(day["names_truncated"], true);

    // With the list already full, a further document raises the count alone and pushes out no
    // earlier name.
    reports_.record({staging_ / "more.pdf"}, 0, local_time(2024, 5, 31, 10, 0, 0));
    day = stored()["2024-05-31"];
    EXPECT_EQ(day["uploaded"], 5201);
    EXPECT_EQ(day["documents"].size(), 5000u);
    EXPECT_EQ(day["documents"][4999]["name"], "new99");
}

TEST_F(DailyReportsTest, KeepsTheCurrentDayAndThe90DaysBefore) {
    const ordered_json kept_day = {{"uploaded", 1},
                                   {"failed", 0},
                                   {"cycles", 1},
                                   {"documents", documents_named("d", 1, "10:00:00")},
                                   {"names_truncated", false}};
    ordered_json history;
    // Counting back from 2024-05-31, 31 days reach April 30, 30 more reach March 31 and 29 more
    // reach March 2. That is day 90 and is kept; March 1 is day 91 and goes.
    for (const char* key : {"2023-12-31", "2024-02-29", "2024-03-01", "2024-03-02", "2024-04-15"}) {
        history[key] = kept_day;
    }
    write_file(file(), history.dump(2));

    reports_.record({staging_ / "x.pdf"}, 0, local_time(2024, 5, 31, 12, 0, 0));
    const ordered_json result = stored();
    std::vector<std::string> keys;
    for (const auto& [key, value] : result.items()) {
        keys.push_back(key);
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"2024-03-02", "2024-04-15", "2024-05-31"}));
    EXPECT_EQ(result.value("2024-03-02", ordered_json()), kept_day);
    EXPECT_EQ(result.value("2024-04-15", ordered_json()), kept_day);
}

TEST_F(DailyReportsTest, DamagedHistoryFailsTheUpdateAndStaysUnchanged) {
    // The flag separates text that fails to parse, including a number too large for a double, from
    // valid JSON of the wrong shape or with a count that is not a non-negative integer.
    const struct {
        const char* text;
        bool parse_error;
    } cases[] = {
        {"", true},
        {"{\"2024-05-31\": {\"uploaded\": 1", true},
        {"not json", true},
        {R"({"2024-05-31": {"uploaded": 1E400}})", true},
        {"[]", false},
        {R"({"2024-05-31": []})", false},
        {R"({"2024-05-31": {"uploaded": true}})", false},
        {R"({"2024-05-31": {"uploaded": 1.5}})", false},
        {R"({"2024-05-31": {"uploaded": -1}})", false},
        {R"({"2024-05-31": {"failed": "2"}})", false},
        {R"({"2024-05-31": {"cycles": null}})", false},
        {R"({"2024-05-31": {"uploaded": 1, "documents": {"name": "a.pdf"}}})", false},
    };
    for (const auto& c : cases) {
        write_file(file(), c.text);
        try {
            reports_.record({staging_ / "a.pdf"}, 1, local_time(2024, 5, 31, 12, 0, 0));
            // Without this line a call that returned normally would skip the checks in the catch
            // block.
            ADD_FAILURE() << "accepted " << c.text;
        } catch (const ValueError& e) {
            // JSONDecodeError is caught here as a ValueError, so callers that handle only the base
            // type cover both kinds. The message is the same for both, and only the dynamic type
            // tells them apart.
            EXPECT_EQ(dynamic_cast<const JSONDecodeError*>(&e) != nullptr, c.parse_error) << c.text;
            EXPECT_STREQ(e.what(), "Invalid daily upload history; existing history was preserved");
        }
        EXPECT_EQ(read_file(file()), c.text);
    }
}

TEST_F(DailyReportsTest, NegativeFailedCountIsRefused) {
    // The refusal comes before anything is written: not even an empty history file may appear.
    EXPECT_THROW(reports_.record({staging_ / "a.pdf"}, -1), ValueError);
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(DailyReportsTest, NameThatIsNotUtf8StillRecordsTheCycle) {
    // The byte e9 followed by a dot is not valid UTF-8. It is stored as the replacement character
    // U+FFFD, bytes ef bf bd, so one odd name costs neither the count nor the names after it.
    reports_.record({staging_ / "caf\xe9.pdf", staging_ / "ok.pdf"}, 0,
                    local_time(2024, 5, 31, 12, 0, 0));
    const ordered_json day = stored()["2024-05-31"];
    EXPECT_EQ(day["uploaded"], 2);
    EXPECT_EQ(day["documents"][0]["name"], "caf\xef\xbf\xbd.pdf");
    EXPECT_EQ(day["documents"][1]["name"], "ok.pdf");
}

TEST_F(DailyReportsTest, DayGivesTheStoredRecordOrZeros) {
    // The fallback record has no "names_truncated" key, unlike a stored day, so readers of a day
    // must allow for its absence.
    const ordered_json zero = {
        {"uploaded", 0}, {"failed", 0}, {"cycles", 0}, {"documents", ordered_json::array()}};
    const std::chrono::year_month_day may31{std::chrono::year{2024}, std::chrono::May,
                                            std::chrono::day{31}};
    EXPECT_EQ(reports_.day(may31), zero);

    reports_.record({staging_ / "a.pdf"}, 1, local_time(2024, 5, 31, 12, 0, 0));
    EXPECT_EQ(reports_.day(may31), stored()["2024-05-31"]);
    // The step to the day before goes through sys_days because year_month_day has no arithmetic in
    // days.
    EXPECT_EQ(reports_.day(std::chrono::sys_days{may31} - std::chrono::days{1}), zero);
}

TEST_F(DailyReportsTest, ConcurrentRecordsFromTwoProcessesLoseNothing) {
    constexpr int ROUNDS = 30;
    // Both writers share one instant, so their records fall under one day key even if midnight
    // passes during the test.
    const auto now = system_clock::now();
    const auto writer = [this, now](const std::string& prefix) {
        return [this, now, prefix] {
            // Each process opens its own object on the same directory, so the updates can be kept
            // apart only by something that works across processes.
            DailyReports own(dir_.path());
            for (int i = 0; i < ROUNDS; ++i) {
                own.record({staging_ / (prefix + std::to_string(i))}, 1, now);
            }
            return 0;
        };
    };
    test::ChildProcess first(writer("a"));
    test::ChildProcess second(writer("b"));
    ASSERT_EQ(first.wait(), 0);
    ASSERT_EQ(second.wait(), 0);

    const ordered_json history = stored();
    ASSERT_EQ(history.size(), 1u);
    const ordered_json& day = history.front();
    EXPECT_EQ(day["uploaded"], 2 * ROUNDS);
    EXPECT_EQ(day["failed"], 2 * ROUNDS);
    EXPECT_EQ(day["cycles"], 2 * ROUNDS);
    std::set<std::string> names;
    // Sixty distinct names show that no update overwrote another: a0 to a29 from one process and
    // b0 to b29 from the other. The totals alone would not show which names survived.
    for (const auto& entry : day["documents"]) {
        names.insert(entry["name"].get<std::string>());
    }
    EXPECT_EQ(names.size(), static_cast<std::size_t>(2 * ROUNDS));
}

TEST(FormatReport, WholeTextWithAndWithoutNames) {
    // The count of 5001 deliberately differs from the two listed names: the report must print the
    // stored count and not the length of the list.
    const ordered_json day = ordered_json::parse(R"({
        "uploaded": 5001, "failed": 2, "cycles": 3,
        "documents": [
            {"time": "08:15:00", "name": "invoice.pdf"},
            {"time": "09:30:12", "name": "retry2__scan.tif"}
        ],
        "names_truncated": true
    })");
    EXPECT_EQ(format_report("Acme Ltd", "2024-05-30", day),
              "Tarvel Server daily report | Acme Ltd | 2024-05-30\n"
              "\n"
              "Successfully uploaded documents: 5001\n"
              "Failed file attempts: 2\n"
              "Recorded upload cycles: 3\n"
              "\n"
              "Counts describe recorded deliveries, not the live archive inventory.");
    // The fourth argument adds the name list, and with it the truncation notice. The shorter form
    // above leaves the notice out although the flag is set.
    EXPECT_EQ(format_report("Acme Ltd", "2024-05-30", day, true),
              "Tarvel Server daily report | Acme Ltd | 2024-05-30\n"
              "\n"
              "Successfully uploaded documents: 5001\n"
              "Failed file attempts: 2\n"
              "Recorded upload cycles: 3\n"
              "\n"
              "Counts describe recorded deliveries, not the live archive inventory.\n"
              "\n"
              "Delivered documents:\n"
              "08:15:00 | invoice.pdf\n"
              "09:30:12 | retry2__scan.tif\n"
              "The document name list is limited to the first 5000 entries; the count "
              "includes all recorded documents.");
}

TEST(FormatReport, RecordWithoutNamesOrNoticeListsNothing) {
    // A record may lack both "documents" and "names_truncated". The heading is still printed, and
    // the text ends right after it without a newline.
    const ordered_json day = {{"uploaded", 0}, {"failed", 0}, {"cycles", 0}};
    EXPECT_EQ(format_report("default", "2024-05-30", day, true),
              "Tarvel Server daily report | default | 2024-05-30\n"
              "\n"
              "Successfully uploaded documents: 0\n"
              "Failed file attempts: 0\n"
              "Recorded upload cycles: 0\n"
              "\n"
              "Counts describe recorded deliveries, not the live archive inventory.\n"
              "\n"
              "Delivered documents:");
}

TEST(FormatReport, DamagedRecordIsRefused) {
    // One case each for a count held as a string, an entry without a name, an entry that is not an
    // object and a record that is not an object.
    const char* damaged[] = {
        R"({"uploaded": "3"})",
        R"({"uploaded": 1, "documents": [{"time": "08:00:00"}]})",
        R"({"uploaded": 1, "documents": ["invoice.pdf"]})",
        R"([])",
    };
    for (const char* text : damaged) {
        EXPECT_THROW(format_report("x", "2024-05-30", ordered_json::parse(text), true), ValueError)
            << text;
    }
}

}  // namespace
}  // namespace tarvel::core
