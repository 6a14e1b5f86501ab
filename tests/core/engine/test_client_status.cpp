// The dashboard's summary of one client, from its service state and what its engine
// last published.
#include "core/engine/client_status.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tarvel::core {
namespace {

using json = nlohmann::ordered_json;
using std::chrono::system_clock;

// Calls client_status with hand-made service states and status records and compares the summary it
// returns, with no engine or service running. The first test is a table: a row's changes are laid
// over a common record, its heartbeat age is turned into a time before one captured now, and that
// same now goes into the call. The second test looks at the last_error text alone, and the third
// at the JSON form of the summary.
struct HealthCase {
    std::string name;
    ServiceState service_state;
    json record;  // "heartbeat" holds the age in seconds, made into a time below
    bool has_token;
    bool healthy;
    std::string status;
    bool signed_in;
    bool reachable;
    bool next_upload;
};

TEST(ClientStatus, FollowsTheDashboardRules) {
    // Holds no heartbeat, so a row built on it must bring its own. The next upload time is the
    // value the last column of the table asks about.
    const json fresh = {{"server_reachable", true},
                        {"auth_valid", true},
                        {"state", "idle"},
                        {"next_upload_time", "10:15"}};
    // Works on a copy, so one row's changes cannot leak into the next. Keys named in changes
    // replace the defaults and new ones are added: a change of heartbeat to 59 gives the four
    // defaults plus that heartbeat.
    const auto with = [&fresh](json changes) {
        json record = fresh;
        record.update(changes);
        return record;
    };
    // 59 and 60 pin the limit: an age of 60 s is already stale. With a fresh heartbeat, signed_in
    // needs both the token and auth_valid; with a stale or absent one, or a stopped service, it
    // follows the token alone. The row without auth_valid also lacks next_upload_time, because it
    // is not built on the common record, hence its false in the last column.
    const std::vector<HealthCase> cases = {
        {"59 seconds is fresh", ServiceState::Running, with({{"heartbeat", 59}}), true, true,
         "Running", true, true, true},
        {"60 seconds is stale", ServiceState::Running, with({{"heartbeat", 60}}), true, false,
         "Running, not responding yet", true, true, false},
        {"ahead of the clock", ServiceState::Running, with({{"heartbeat", -10}}), true, true,
         "Running", true, true, true},
        {"no status file", ServiceState::Running, json::object(), true, false,
         "Running, not responding yet", true, true, false},
        {"unreadable heartbeat", ServiceState::Running, with({{"heartbeat", "yesterday"}}), true,
         false, "Running, not responding yet", true, true, false},
        {"uploading", ServiceState::Running, with({{"heartbeat", 1}, {"state", "uploading"}}), true,
         true, "Running - uploading", true, true, true},
        {"backend unreachable", ServiceState::Running,
         with({{"heartbeat", 1}, {"server_reachable", false}, {"auth_valid", false}}), true, true,
         "Running", false, false, true},
        {"no token", ServiceState::Running, with({{"heartbeat", 1}}), false, true, "Running", false,
         true, true},
        {"auth_valid missing",
         ServiceState::Running,
         {{"heartbeat", 1}},
         true,
         true,
         "Running",
         false,
         true,
         false},
        {"schedule off", ServiceState::Running,
         with({{"heartbeat", 1}, {"schedule_enabled", false}}), true, true, "Running", true, true,
         false},
        {"stopped with a fresh heartbeat", ServiceState::Stopped,
         with({{"heartbeat", 1}, {"auth_valid", false}}), true, false, "Stopped", true, true,
         false},
        {"starting", ServiceState::Starting, json::object(), false, false, "Starting...", false,
         true, false},
        {"stopping", ServiceState::Stopping, json::object(), false, false, "Stopping...", false,
         true, false},
        {"not installed", ServiceState::NotInstalled, json::object(), false, false, "Not installed",
         false, true, false},
        {"unknown", ServiceState::Unknown, json::object(), false, false, "Stopped", false, true,
         false},
    };
    // Cut to whole seconds, so that no fraction of a second can blur the ages 59 and 60 at the
    // limit.
    const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json record = c.record;
        // Text such as "yesterday" passes through unchanged to reach the parser. The contains test
        // comes first because operator[] on a non-const json would add a missing key as null.
        if (record.contains("heartbeat") && record["heartbeat"].is_number()) {
            // An age of 59 becomes a time 59 s before now; -10 becomes one 10 s after it.
            record["heartbeat"] =
                status_time(now - std::chrono::seconds(record["heartbeat"].get<int>()));
        }
        // Gets the now the heartbeat was computed from, so time spent running the earlier rows
        // does not add to the age.
        const ClientStatus status =
            client_status({"client-1", "Acme"}, c.service_state, StatusRecord::from_json(record),
                          c.has_token, now);
        EXPECT_EQ(status.healthy, c.healthy);
        EXPECT_EQ(status.status, c.status);
        EXPECT_EQ(status.signed_in, c.signed_in);
        EXPECT_EQ(status.reachable, c.reachable);
        // Compares the whole optional: where no upload is due the value must be absent, and an
        // empty string would fail.
        EXPECT_EQ(status.next_upload,
                  c.next_upload ? std::optional<std::string>("10:15") : std::nullopt);
    }
}

// A running service whose engine has stopped writing its status is an error with what
// to do, before whatever the engine last published; a fresh one, a stopped service and
// an engine that has not written yet are not.
TEST(ClientStatus, AStaleHeartbeatOfARunningServiceIsAnErrorThatSaysWhatToDo) {
    const auto now = std::chrono::floor<std::chrono::seconds>(system_clock::now());
    // Without an age the heartbeat stays unset, as for an engine that has not written yet. The
    // engine's own error is set either way, so a check can tell whether something was put before
    // it.
    const auto record_of = [&](std::optional<int> age) {
        StatusRecord record;
        if (age) {
            record.heartbeat = status_time(now - std::chrono::seconds(*age));
        }
        record.last_error = "1 document(s) could not be uploaded.";
        return record;
    };
    // A missing error becomes an empty string, which fails the checks below instead of
    // dereferencing an empty optional.
    const std::string stale =
        client_status({"client-1", "Acme"}, ServiceState::Running, record_of(600), true, now)
            .last_error.value_or("");
    EXPECT_TRUE(stale.starts_with("The engine has not written its status for 600 s")) << stale;
    // The last hint starts with the separator, so it also proves that the engine's own error
    // follows the advice and is not replaced by it. The unit name in the journalctl hint ends in
    // the id of the client passed in.
    for (const char* hint : {"data folder is full", "journalctl -u BrovikTarvel-client-1",
                             "restart the service", "; 1 document(s) could not be uploaded."}) {
        EXPECT_NE(stale.find(hint), std::string::npos) << hint;
    }
    struct Quiet {
        const char* name;
        ServiceState service_state;
        std::optional<int> age;
    };
    // A stopped service may have a heartbeat 600 s old without a complaint. A running one with no
    // heartbeat gets none either, although the table above counts that same state as not healthy.
    for (const Quiet& quiet :
         {Quiet{"fresh", ServiceState::Running, 5}, Quiet{"stopped", ServiceState::Stopped, 600},
          Quiet{"not written yet", ServiceState::Running, std::nullopt}}) {
        SCOPED_TRACE(quiet.name);
        // Full equality, not a search, shows that nothing was added around the engine's error.
        EXPECT_EQ(client_status({"client-1", "Acme"}, quiet.service_state, record_of(quiet.age),
                                true, now)
                      .last_error,
                  "1 document(s) could not be uploaded.");
    }
}

TEST(ClientStatus, CarriesTheEngineCountsIntoItsJson) {
    const auto now = system_clock::now();
    StatusRecord record;
    record.heartbeat = status_time(now);
    // Three successes and one failure: different numbers, so swapped counts would show.
    record.last_cycle = CycleSummary{"2024-05-14T09:25:03", 3, 1};
    record.failed_files = 1;
    record.last_error = "1 document(s) could not be uploaded.";
    // The heartbeat is fresh but the service is stopped, so the summary is not healthy, while the
    // last cycle, the failed files and the last error are still carried over.
    const json summary =
        client_status({"client-1", "Acme"}, ServiceState::Stopped, record, false, now).to_json();
    // json is the ordered variant here, so the comparison also fixes the order of the members. An
    // absent next upload must appear as null, not be left out.
    EXPECT_EQ(summary,
              (json{{"id", "client-1"},
                    {"name", "Acme"},
                    {"service_state", "stopped"},
                    {"status", "Stopped"},
                    {"healthy", false},
                    {"signed_in", false},
                    {"reachable", true},
                    {"last_cycle",
                     {{"finished_at", "2024-05-14T09:25:03"}, {"success", 3}, {"failed", 1}}},
                    {"failed_files", 1},
                    {"last_error", "1 document(s) could not be uploaded."},
                    {"next_upload", nullptr}}));
}

}  // namespace
}  // namespace tarvel::core
