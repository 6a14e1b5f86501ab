// The engine's status record: its members on disk, the tolerant reading of a damaged
// file, and the staleness rule every reader applies.
#include "core/engine/status_record.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/runtime/data_layout.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using std::chrono::system_clock;

StatusRecord full_record() {
    StatusRecord record;
    record.pid = 4242;
    record.windows_account = "ACME\\svc-upload";
    record.version = "1.2.2";
    record.state = EngineState::Idle;
    record.started_at = "2024-05-14T09:30:12";
    record.heartbeat = "2024-05-14T09:31:00";
    record.server_reachable = true;
    record.auth_valid = false;
    record.activation_required = true;
    record.reactivation = ReactivationStatus{"idle", 0, 0, false};
    record.email = "office@acme.example";
    record.base_path = "/srv/acme";
    record.schedule_enabled = false;
    record.interval_minutes = 5;
    record.last_upload_time = "09:25";
    record.next_upload_time = "09:35";
    record.last_cycle = CycleSummary{"2024-05-14T09:25:03", 3, 1};
    record.failed_files = 2;
    record.pending_update = "1.3.0";
    record.update_url = "https://downloads.example/1.3.0";
    record.update_last_checked = "2024-05-14T08:00:00";
    record.update_check_error = "Timeout";
    record.last_error = "1 document(s) could not be uploaded.";
    record.statistics = UploadTotals{12, 1, "2024-05-14T09:25:03", 3, 1, 4};
    record.statistics_valid = true;
    record.monitoring = MonitoringStatus{"ready", "sent", 1715670000,     "listening", 0,
                                         "",      0,      "upload_cycle", 1715671100,  "idle"};
    return record;
}

TEST(StatusRecord, WritesEveryMemberInItsOrder) {
    const json written = full_record().to_json();
    // ordered_json keeps the order in which members were added, whereas plain nlohmann::json would
    // sort the names and hide a change of order.
    std::vector<std::string> names;
    for (const auto& member : written.items()) {
        names.push_back(member.key());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"pid",
                                               "windows_account",
                                               "version",
                                               "state",
                                               "started_at",
                                               "heartbeat",
                                               "server_reachable",
                                               "auth_valid",
                                               "activation_required",
                                               "reactivation",
                                               "email",
                                               "base_path",
                                               "schedule_enabled",
                                               "interval_minutes",
                                               "last_upload_time",
                                               "next_upload_time",
                                               "last_cycle",
                                               "failed_files",
                                               "pending_update",
                                               "update_url",
                                               "update_last_checked",
                                               "update_check_error",
                                               "last_error",
                                               "statistics",
                                               "statistics_valid",
                                               "monitoring"}));
    // The three values of the CycleSummary in full_record() are, in order, the finishing time, the
    // successes and the failures.
    EXPECT_EQ(written["last_cycle"],
              (json{{"finished_at", "2024-05-14T09:25:03"}, {"success", 3}, {"failed", 1}}));
    // A member that from_json() missed would come back as its default and differ here. That does
    // not work for server_reachable and auth_valid, whose values in full_record() equal the
    // defaults; the "sound values" case below covers them.
    EXPECT_EQ(StatusRecord::from_json(written).to_json(), written);
}

TEST(StatusRecord, AbsentValuesAreNull) {
    const json written = StatusRecord{}.to_json();
    // The keys have to be present with a null value, not left out: operator[] on a const json has
    // no defined result for a missing key.
    for (const char* key :
         {"last_upload_time", "next_upload_time", "last_cycle", "pending_update", "update_url",
          "update_last_checked", "update_check_error", "last_error"}) {
        EXPECT_TRUE(written[key].is_null()) << key;
    }
    // These three stay empty objects when there is nothing to report, so a reader can look up
    // members without checking for null first.
    EXPECT_EQ(written["reactivation"], json::object());
    EXPECT_EQ(written["statistics"], json::object());
    EXPECT_EQ(written["monitoring"], json::object());
}

// The state is written and read by the names that the Server Manager, the monitoring
// and older readers of status.json know; a name of no known state reads as none.
TEST(StatusRecord, KeepsTheEngineStateByItsName) {
    const std::vector<std::pair<EngineState, std::string>> names{
        {EngineState::Starting, "starting"},
        {EngineState::Idle, "idle"},
        {EngineState::Uploading, "uploading"},
        {EngineState::Stopping, "stopping"},
        {EngineState::Stopped, "stopped"}};
    for (const auto& [state, name] : names) {
        StatusRecord record;
        record.state = state;
        EXPECT_EQ(record.to_json()["state"], name);
        EXPECT_EQ(StatusRecord::from_json({{"state", name}}).state, state) << name;
    }
    for (const char* other : {"", "Idle", "paused", "idle "}) {
        EXPECT_EQ(StatusRecord::from_json({{"state", other}}).state, std::nullopt) << other;
    }
    EXPECT_EQ(StatusRecord{}.to_json()["state"], "");
}

// The reactivation, the counters and the monitoring are written member by member in the
// order and with the types their producers give them, so a record reads back into the
// same text; an object without members is none.
TEST(StatusRecord, KeepsItsObjectsAsTheirProducersWriteThem) {
    const json written = json::parse(R"({
        "reactivation": {"state": "sent", "last_attempt": 1715672000.5,
                         "next_attempt": 1715675600.5, "pending": true},
        "statistics": {"total_uploaded": 12, "total_failed": 1,
                       "timestamp": "2024-05-14T09:25:03", "success_last_cycle": 3,
                       "failed_last_cycle": 1, "staged_last_cycle": 4},
        "monitoring": {"configuration": "failed: ValueError", "smtp": "sent",
                       "smtp_last_sent": 1715671000, "snmp": "listening", "error_count": 2,
                       "last_error": "Upload failed", "last_error_at": 1715670000,
                       "last_action": "upload_cycle", "last_action_at": 1715671100,
                       "update_mail": "idle"}})");
    const StatusRecord record = StatusRecord::from_json(written);
    ASSERT_TRUE(record.reactivation && record.statistics && record.monitoring);
    EXPECT_EQ(*record.reactivation, (ReactivationStatus{"sent", 1715672000.5, 1715675600.5, true}));
    EXPECT_EQ(record.statistics->total_uploaded, 12);
    EXPECT_EQ(record.monitoring->configuration, "failed: ValueError");
    const json rewritten = record.to_json();
    for (const char* key : {"reactivation", "statistics", "monitoring"}) {
        EXPECT_EQ(rewritten[key].dump(), written[key].dump()) << key;
    }

    // Before the first attempt and the first cycle, and from a build without monitoring.
    const json fresh = json::parse(R"({
        "reactivation": {"state": "idle", "last_attempt": 0, "next_attempt": 0,
                         "pending": false},
        "statistics": {"total_uploaded": 0, "total_failed": 0, "timestamp": null},
        "monitoring": {}})");
    const json fresh_rewritten = StatusRecord::from_json(fresh).to_json();
    for (const char* key : {"reactivation", "statistics", "monitoring"}) {
        EXPECT_EQ(fresh_rewritten[key].dump(), fresh[key].dump()) << key;
    }
    EXPECT_EQ(StatusRecord::from_json(fresh).monitoring, std::nullopt);

    // A damaged object gives what a reader assumes member by member.
    const StatusRecord damaged = StatusRecord::from_json(
        {{"reactivation", {{"state", 3}, {"next_attempt", "soon"}, {"pending", "yes"}}},
         {"monitoring", {{"smtp", "sent"}, {"error_count", "2"}}}});
    EXPECT_EQ(*damaged.reactivation, (ReactivationStatus{"idle", 0, 0, false}));
    EXPECT_EQ(damaged.monitoring->smtp, "sent");
    EXPECT_EQ(damaged.monitoring->error_count, 0);
    EXPECT_EQ(damaged.monitoring->configuration, "ready");
}

// One input record with the three flags expected after reading it.
struct DamagedCase {
    std::string name;
    json record;
    bool server_reachable;
    bool auth_valid;
    bool schedule_enabled;
};

// A reader must not trust a member of the wrong type, and must not let it hide the
// members that are sound.
TEST(StatusRecord, ReadsADamagedRecordMemberByMember) {
    const std::vector<DamagedCase> cases = {
        {"empty", json::object(), true, false, true},
        {"nulls", {{"server_reachable", nullptr}, {"auth_valid", nullptr}}, true, false, true},
        {"texts for truth values",
         {{"server_reachable", "yes"}, {"auth_valid", "yes"}, {"schedule_enabled", "yes"}},
         false,
         false,
         false},
        {"sound values",
         {{"server_reachable", false}, {"auth_valid", true}, {"schedule_enabled", false}},
         false,
         true,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const StatusRecord record = StatusRecord::from_json(c.record);
        EXPECT_EQ(record.server_reachable, c.server_reachable);
        EXPECT_EQ(record.auth_valid, c.auth_valid);
        EXPECT_EQ(record.schedule_enabled, c.schedule_enabled);
    }

    const StatusRecord record = StatusRecord::from_json({{"pid", "4242"},
                                                         {"state", 7},
                                                         {"failed_files", 2.5},
                                                         {"last_error", false},
                                                         {"statistics", json::array()},
                                                         {"last_cycle", {{"success", "3"}}},
                                                         {"base_path", "/srv/acme"},
                                                         {"next_upload_time", "10:15"}});
    EXPECT_EQ(record.pid, 0);
    EXPECT_EQ(record.state, std::nullopt);
    EXPECT_EQ(record.failed_files, 0);
    EXPECT_EQ(record.last_error, std::nullopt);
    EXPECT_EQ(record.statistics, std::nullopt);
    EXPECT_EQ(record.last_cycle, (CycleSummary{"", 0, 0}));
    EXPECT_EQ(record.base_path, "/srv/acme");
    EXPECT_EQ(record.next_upload_time, "10:15");
    EXPECT_EQ(StatusRecord::from_json(json::array({1, 2})).to_json(), StatusRecord{}.to_json());
}

TEST(StatusRecord, AHeartbeatOfSixtySecondsIsStale) {
    // status_time() writes whole seconds, so the reference time is cut to seconds too; otherwise
    // an age of 59 would come out as 59 and a fraction.
    const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
    // Builds a record whose heartbeat is the given age before now; a negative age puts it in the
    // future.
    const auto at = [now](std::chrono::seconds age) {
        StatusRecord record;
        record.heartbeat = status_time(now - age);
        return record;
    };
    EXPECT_EQ(at(std::chrono::seconds(59)).heartbeat_age(now), 59.0);
    // The limit itself is already stale: 59 seconds is fresh and 60 is not.
    EXPECT_TRUE(at(std::chrono::seconds(59)).fresh(now));
    EXPECT_FALSE(at(std::chrono::seconds(60)).fresh(now));
    // A heartbeat ahead of the reader's clock gives a negative age and counts as fresh.
    EXPECT_EQ(at(std::chrono::seconds(-10)).heartbeat_age(now), -10.0);
    EXPECT_TRUE(at(std::chrono::seconds(-10)).fresh(now));
    // The last text has the right shape but an impossible hour. Without a readable time there is
    // no age, and a record without an age is not fresh.
    for (const char* heartbeat : {"", "yesterday", "2024-05-14T25:00:00"}) {
        StatusRecord record;
        record.heartbeat = heartbeat;
        EXPECT_EQ(record.heartbeat_age(now), std::nullopt) << heartbeat;
        EXPECT_FALSE(record.fresh(now)) << heartbeat;
    }
}

TEST(StatusRecord, TimesAreLocalToTheSecondWithoutZone) {
    const std::string text = status_time(system_clock::now());
    // 10 characters of date, the T and 8 of time, as in 2024-05-14T09:30:12. The assertion also
    // guards the index on the next line.
    ASSERT_EQ(text.size(), 19U) << text;
    EXPECT_EQ(text[10], 'T');
    // A minus sign cannot be searched for because the date contains it, but the fixed length
    // already rules out an appended offset.
    EXPECT_EQ(text.find_first_of("Z+"), std::string::npos);
}

TEST(StatusFile, IsReplacedWholeWithAsciiEscapes) {
    const test::TempDir dir;
    const fs::path file = dir / "status.json";
    // An existing file makes the write a replacement; none of its old text may remain.
    test::write_file(file, "old");
    StatusRecord record = full_record();
    record.email = "b\xc3\xbcro@acme.example";
    write_status_file(file, record);

    const std::string text = test::read_file(file);
    // The match fixes the layout as well: one member per line, indented by two spaces.
    EXPECT_NE(text.find("\n  \"pid\": 4242,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("b\\u00fcro@acme.example"), std::string::npos) << text;
    // The temporary file must not stay behind beside the finished one.
    EXPECT_FALSE(fs::exists(dir / STATUS_TEMP_NAME));
    // Reading turns the escape back into the same UTF-8 bytes, so the records are equal again.
    EXPECT_EQ(read_status_file(file).to_json(), record.to_json());
}

TEST(StatusFile, AMissingOrBrokenFileReadsAsAStaleRecord) {
    const test::TempDir dir;
    // The text ends in the middle of a member, as a half-written file would; list.json is valid
    // JSON but not an object.
    test::write_file(dir / "broken.json", "{\"heartbeat\": ");
    test::write_file(dir / "list.json", "[]");
    for (const char* name : {"missing.json", "broken.json", "list.json"}) {
        const StatusRecord record = read_status_file(dir / name);
        EXPECT_EQ(record.to_json(), StatusRecord{}.to_json()) << name;
        EXPECT_FALSE(record.fresh(system_clock::now())) << name;
    }
}

TEST(StatusFile, AFolderThatIsGoneIsAnError) {
    const test::TempDir dir;
    // The writer does not create the missing parent folder; it reports the failure as an OSError.
    EXPECT_THROW(write_status_file(dir / "gone" / "status.json", full_record()), OSError);
    EXPECT_FALSE(fs::exists(dir / "gone"));
}

}  // namespace
}  // namespace tarvel::core
