#include "core/engine/headless_engine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "core/engine/engine_factory.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/logging.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/file_watcher.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in_client.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using log::Level;
using test::ScopedEnv;
using test::Standin;
using test::write_file;

constexpr const char* TOKEN = "engine-test-token-0123456789";
constexpr const char* EMAIL = "office@acme.example";
constexpr const char* PROFILE_STAMP = "2024-01-01T00:00:00Z";
constexpr const char* UNREACHABLE =
    "Archive server is unreachable; uploads are paused until connectivity recovers.";
constexpr const char* SIGN_IN_REQUIRED =
    "Brovik sign-in is required; uploads are paused until authentication succeeds.";

// The signed-in client "acme", with an engine on a wall clock that stands still and a
// monotonic clock the test moves.
class HeadlessEngineTest : public test::SignedInClientTest {
  protected:
    HeadlessEngineTest() : SignedInClientTest(TOKEN) {}

    ScopedEnv locale{"LC_ALL", "C"};
    test::FakeClock wall{test::local_time(2024, 5, 14, 9, 30, 12)};
    test::FakeMonotonicClock monotonic{std::chrono::steady_clock::time_point{}};
    test::LogCapture logs;
    NullEngineFactory factory;
    std::unique_ptr<HeadlessTarvel> engine;

    void configure(bool signed_in = true, int batch_size = 20) const {
        SignedInClientTest::configure(
            "profileTimeStamp = " + std::string(PROFILE_STAMP), [&](ConfigFact& settings) {
                settings.set("AUTH", "batch_size", std::to_string(batch_size));
                if (signed_in) {
                    sign_in(settings);
                    settings.set("AUTH", "email", EMAIL);
                }
            });
    }

    void make_engine() {
        engine = std::make_unique<HeadlessTarvel>(acme(), factory, std::nullopt, wall, monotonic);
    }

    void start_engine(bool signed_in = true, int batch_size = 20) {
        configure(signed_in, batch_size);
        make_engine();
        engine->start();
    }

    json status() const {
        std::ifstream in(data / "status.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return json::parse(text.str());
    }

    void request(const std::string& name) const { write_file(data / "commands" / name, ""); }

    // One loop pass and the command threads it started.
    void pass() {
        engine->loop_once();
        engine->wait_for_commands();
    }

    fs::path document(const std::string& name) const {
        const fs::path path = base / "FTPS" / "Out" / "Docs" / name;
        write_file(path, "content of " + name);
        return path;
    }

    fs::path source() const { return base / "FTPS" / "Out" / "Docs"; }

    static std::set<std::string> names_in(const fs::path& folder) {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) {
            names.insert(entry.path().filename().string());
        }
        return names;
    }

    static std::vector<fs::path> files_named(const fs::path& folder, const std::string& name) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            if (entry.path().filename() == name) {
                found.push_back(entry.path());
            }
        }
        return found;
    }

    int upload_requests() const {
        return standin->control(json::object())["requests"].value("upload", 0);
    }

    // File times move in clock ticks of several milliseconds; a write in the tick of
    // the engine's last look would leave user.ini's time unchanged.
    void let_user_ini_time_move() const {
        const auto noted = fs::last_write_time(data / "user.ini");
        test::wait_until([&] { return fs::file_time_type::clock::now() > noted + 50ms; });
    }
};

TEST_F(HeadlessEngineTest, StartPublishesTheWholeStatusInMemberOrder) {
    start_engine();

    const json record = status();
    std::vector<std::string> keys;
    for (const auto& item : record.items()) {
        keys.push_back(item.key());
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"pid",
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
    EXPECT_EQ(record["pid"], ::getpid());
    if (::geteuid() == 0) {
        EXPECT_EQ(record["windows_account"], "LocalSystem");
    }
    EXPECT_EQ(record["version"], VERSION);
    EXPECT_EQ(record["state"], "idle");
    EXPECT_EQ(record["started_at"], "2024-05-14T09:30:12");
    EXPECT_EQ(record["heartbeat"], "2024-05-14T09:30:12");
    EXPECT_EQ(record["server_reachable"], true);
    EXPECT_EQ(record["auth_valid"], true);
    EXPECT_EQ(record["activation_required"], false);
    EXPECT_EQ(record["reactivation"]["state"], "idle");
    EXPECT_EQ(record["reactivation"]["pending"], false);
    EXPECT_EQ(record["email"], EMAIL);
    EXPECT_EQ(record["base_path"], base.string());
    EXPECT_EQ(record["schedule_enabled"], true);
    EXPECT_EQ(record["interval_minutes"], 1);
    EXPECT_TRUE(record["last_upload_time"].is_null());
    EXPECT_EQ(record["next_upload_time"], "09:31");
    EXPECT_TRUE(record["last_cycle"].is_null());
    EXPECT_EQ(record["failed_files"], 0);
    for (const char* key : {"pending_update", "update_url", "update_last_checked",
                            "update_check_error", "last_error"}) {
        EXPECT_TRUE(record[key].is_null()) << key;
    }
    // No metrics.json yet: zero counters, and they count as read.
    EXPECT_EQ(record["statistics"]["total_uploaded"], 0);
    EXPECT_EQ(record["statistics_valid"], true);
    EXPECT_EQ(record["monitoring"], json::object());
    EXPECT_FALSE(fs::exists(data / "status.tmp"));
    EXPECT_EQ(record, engine->monitoring_status_snapshot());
    // The catalogue had never been fetched, so the start fetched it.
    EXPECT_TRUE(fs::exists(data / "upload-folders.json"));
    EXPECT_TRUE(logs.has_prefix(Level::Info, "Upload folders updated: "));

    write_file(base / "System" / "metrics.json", "{not json");
    engine->write_status();
    EXPECT_EQ(status()["statistics"], json::object());
    EXPECT_EQ(status()["statistics_valid"], false);
}

TEST_F(HeadlessEngineTest, StatusIsWrittenOnTheFirstPassAndThenEveryFifteenSeconds) {
    start_engine();
    fs::remove(data / "status.json");

    engine->loop_once();
    ASSERT_TRUE(fs::exists(data / "status.json"));
    fs::remove(data / "status.json");
    monotonic.set(monotonic.now() + STATUS_INTERVAL_SECONDS - 1s);
    engine->loop_once();
    EXPECT_FALSE(fs::exists(data / "status.json"));
    monotonic.set(monotonic.now() + 1s);
    engine->loop_once();
    EXPECT_TRUE(fs::exists(data / "status.json"));
}

TEST_F(HeadlessEngineTest, RequestsMadeBeforeAndWithinOnePassGiveOneUpload) {
    configure();
    // Made while the service was stopped, then requested again before the pass.
    request("upload_now");
    make_engine();
    engine->start();
    document("a.pdf");
    request("upload_now");

    pass();
    EXPECT_EQ(upload_requests(), 1);
    EXPECT_TRUE(fs::exists(standin->archive_dir() / "Docs" / "a.pdf"));
    EXPECT_FALSE(fs::exists(data / "commands" / "upload_now"));
    EXPECT_EQ(logs.count(Level::Info, "Server Manager requested: upload_now"), 1);
    EXPECT_TRUE(logs.has(Level::Info, "Manual upload finished - success: 1, failed: 0"));
    const json record = status();
    EXPECT_EQ(record["state"], "idle");
    EXPECT_EQ(record["last_cycle"],
              (json{{"finished_at", "2024-05-14T09:30:12"}, {"success", 1}, {"failed", 0}}));
    EXPECT_EQ(record["last_upload_time"], "09:30");
    EXPECT_EQ(record["statistics"]["total_uploaded"], 1);

    // The request was deleted before the upload, so nothing is left to repeat.
    document("b.pdf");
    pass();
    EXPECT_EQ(upload_requests(), 1);
}

TEST_F(HeadlessEngineTest, UploadNowWhileAnotherIsPendingIsIgnored) {
    start_engine();
    document("a.pdf");
    // The answer comes late, so the first manual upload is still in its cycle when the
    // second request is handled.
    standin->control({{"delay_ms", {{"upload", 2000}}}});
    request("upload_now");
    engine->loop_once();
    ASSERT_TRUE(test::wait_until([&] { return upload_requests() > 0; }));
    request("upload_now");
    engine->loop_once();
    EXPECT_TRUE(test::wait_until(
        [&] { return logs.has(Level::Info, "Upload already in progress; request ignored"); }));
    engine->wait_for_commands();

    EXPECT_EQ(logs.count(Level::Info, "Server Manager requested: upload_now"), 2);
    EXPECT_EQ(logs.count(Level::Info, "Manual upload finished - success: 1, failed: 0"), 1);
    EXPECT_EQ(upload_requests(), 1);
}

// As root, permission bits do not keep a file from being deleted; a non-empty folder
// under the request's name is an entry that exists and cannot be removed, as a request
// file held open by another program is on Windows.
TEST_F(HeadlessEngineTest, ARequestThatCannotBeDeletedIsRetriedOnTheNextPass) {
    start_engine();
    write_file(data / "commands" / "retry_failed" / "held", "");
    write_file(data / "commands" / "shutdown", "");

    pass();
    EXPECT_FALSE(logs.has(Level::Info, "Server Manager requested: retry_failed"));
    EXPECT_TRUE(fs::exists(data / "commands" / "retry_failed" / "held"));

    fs::remove(data / "commands" / "retry_failed" / "held");
    pass();
    EXPECT_EQ(logs.count(Level::Info, "Server Manager requested: retry_failed"), 1);
    EXPECT_TRUE(logs.has(Level::Info, "Moved 0 failed file(s) back for retry"));
    EXPECT_FALSE(fs::exists(data / "commands" / "retry_failed"));
    // Names that are not commands are neither handled nor deleted.
    EXPECT_TRUE(fs::exists(data / "commands" / "shutdown"));
}

TEST_F(HeadlessEngineTest, AChangedIntervalIsAppliedWithinOnePass) {
    start_engine();
    engine->loop_once();
    let_user_ini_time_move();
    {
        ConfigFact manager;
        manager.set("SETTINGS", "upload_interval_minutes", "5");
        manager.save_config();
    }

    engine->loop_once();
    EXPECT_EQ(logs.count(Level::Info, "Schedule changed: every 5 min, enabled=True"), 1);
    EXPECT_EQ(status()["interval_minutes"], 5);
    EXPECT_EQ(status()["next_upload_time"], "09:35");
    engine->loop_once();
    EXPECT_EQ(logs.count(Level::Info, "user.ini changed on disk; reloading configuration"), 1);

    // A value that cannot be read is one loop error; the file's time is noted, so the
    // schedule in force stays until user.ini changes again.
    let_user_ini_time_move();
    {
        ConfigFact manager;
        manager.set("SETTINGS", "upload_interval_minutes", "often");
        manager.save_config();
    }
    engine->loop_once();
    engine->loop_once();
    EXPECT_EQ(logs.count(Level::Error, "Service loop error: Not an integer: often"), 1);
    EXPECT_EQ(status()["interval_minutes"], 5);
}

TEST_F(HeadlessEngineTest, ASignInSavedByAnotherProcessIsPickedUpOnTheNextPass) {
    start_engine(false);
    EXPECT_EQ(logs.count(Level::Error, SIGN_IN_REQUIRED), 1);
    EXPECT_TRUE(logs.has(Level::Warning,
                         "Sign-in required: open 'Brovik Tarvel Server Manager' and sign in. "
                         "Uploads are paused until then."));
    EXPECT_EQ(status()["activation_required"], true);
    engine->loop_once();
    let_user_ini_time_move();

    {
        // As the sign-in dialog saves it, through settings of its own.
        ConfigFact settings;
        settings.set("AUTH", "oauth_token", TOKEN);
        settings.set("AUTH", "email", EMAIL);
        settings.save_config();
    }

    engine->loop_once();
    EXPECT_TRUE(logs.has(Level::Info, "Signed in; uploads resume on the next scheduled cycle"));
    const json record = status();
    EXPECT_EQ(record["auth_valid"], true);
    EXPECT_EQ(record["activation_required"], false);
    EXPECT_EQ(record["email"], EMAIL);
    EXPECT_EQ(logs.count(Level::Error, SIGN_IN_REQUIRED), 1);
}

TEST_F(HeadlessEngineTest, AnUnreachableBackendIsLoggedOnceWhileItStaysDown) {
    start_engine();
    standin.reset();

    for (int cycle = 0; cycle < 3; ++cycle) {
        request("upload_now");
        pass();
    }

    EXPECT_EQ(
        logs.count(Level::Warning, "Upload cycle aborted - server unreachable or network error"),
        3);
    EXPECT_EQ(logs.count(Level::Error, UNREACHABLE), 1);
    const json record = status();
    EXPECT_EQ(record["server_reachable"], false);
    // The stored token stays valid through an outage: nobody is asked to sign in.
    EXPECT_EQ(record["auth_valid"], true);
    EXPECT_EQ(record["activation_required"], false);
}

TEST_F(HeadlessEngineTest, StatusFileAlwaysParsesWhileItIsRewritten) {
    start_engine();
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> broken{0};
    std::thread reader([&] {
        while (!done) {
            std::ifstream in(data / "status.json", std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            if (!in.is_open() || json::parse(text.str(), nullptr, false).is_discarded()) {
                ++broken;
            }
            ++reads;
        }
    });
    for (int write = 0; write < 300; ++write) {
        engine->write_status();
    }
    test::wait_until([&] { return reads > 50; });
    done = true;
    reader.join();

    EXPECT_GT(reads, 50);
    EXPECT_EQ(broken, 0);
}

TEST_F(HeadlessEngineTest, ShutdownDuringAnUploadCancelsItAndEndsStopped) {
    // One document per batch, and the backend slow to answer each. A test thread held up
    // past an answer finds a later batch in flight, and that batch is the one kept.
    constexpr int DOCUMENTS = 3;
    start_engine(true, 1);
    standin->control({{"delay_ms", {{"upload", 3000}}}});
    for (const std::string name : {"a.pdf", "b.pdf", "c.pdf"}) {
        document(name);
    }
    request("upload_now");
    engine->loop_once();
    ASSERT_TRUE(test::wait_until([&] { return upload_requests() >= 1; }));

    engine->shutdown();
    EXPECT_TRUE(engine->cancel_event().is_set());
    EXPECT_TRUE(engine->stop_event().stop_requested());
    EXPECT_EQ(status()["state"], "stopped");
    EXPECT_TRUE(logs.has(Level::Info, "Brovik Tarvel service engine stopped"));

    // The upload gives up after the batch in flight; its end leaves the status stopped.
    engine->wait_for_commands();
    const int sent = upload_requests();
    ASSERT_LT(sent, DOCUMENTS);
    EXPECT_TRUE(logs.has(Level::Warning, fmt::format("Upload cancelled - skipping remaining {} "
                                                     "batches",
                                                     DOCUMENTS - sent)));
    EXPECT_EQ(status()["state"], "stopped");
    EXPECT_EQ(status()["last_cycle"]["success"], sent);
    EXPECT_EQ(status()["last_cycle"]["failed"], DOCUMENTS - sent);
}

// Files that a crash stranded in staging after the start: the next cycle requeues them
// first, and a shutdown meanwhile ends that cycle and the engine "stopped" within the
// stop wait; each file is back in its folder or still in staging, and none is sent.
TEST_F(HeadlessEngineTest, AShutdownWhileACycleRecoversEndsStopped) {
    constexpr int STRANDED = 300;
    start_engine();
    engine->wait_for_commands();  // the start-up recovery, which finds nothing
    std::set<std::string> documents;
    for (int i = 0; i < STRANDED; ++i) {
        const fs::path file = document(fmt::format("doc{:03}.pdf", i));
        fs::last_write_time(file, std::chrono::file_clock::from_sys(wall.now() - 2h));
        documents.insert(file.filename().string());
    }
    {
        // A cycle of an earlier run that ended after staging.
        ConfigFact settings;
        FileProcessor processor(settings, wall);
        ASSERT_EQ(processor.collect_ready_files({source()}, true).size(),
                  static_cast<std::size_t>(STRANDED));
    }
    // The stop comes on the cycle's own thread, as its recovery begins to requeue.
    logs.on_record([&](const log::Record& record) {
        if (record.message.starts_with("Orphan Recovery: Found")) {
            engine->stop_event().request_stop();
        }
    });

    request("upload_now");
    engine->loop_once();
    ASSERT_TRUE(test::wait_until([&] { return engine->stop_event().stop_requested(); }));
    engine->shutdown();

    EXPECT_EQ(status()["state"], "stopped");
    EXPECT_TRUE(logs.has(Level::Info, "Brovik Tarvel service engine stopped"));
    engine->wait_for_commands();
    EXPECT_EQ(status()["state"], "stopped");
    EXPECT_EQ(upload_requests(), 0);
    std::multiset<std::string> found;
    for (const fs::path& folder : {source(), base / "System" / "temp"}) {
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (entry.is_regular_file() && name.ends_with(".pdf")) {
                found.insert(name.substr(name.find("doc")));
            }
        }
    }
    EXPECT_EQ(found, std::multiset<std::string>(documents.begin(), documents.end()));
}

// The service host's stop reaches the engine on the host's thread while the loop may
// wait behind a running cycle: the cancel and "stopping" must not wait for the loop.
TEST_F(HeadlessEngineTest, AStopRequestCancelsAtOnceAndKeepsTheAnswerOfTheBatchInFlight) {
    configure(true, 1);
    std::stop_source stop;
    engine = std::make_unique<HeadlessTarvel>(acme(), factory, stop, wall);
    standin->control({{"delay_ms", {{"upload", 2000}}}});
    for (const std::string name : {"a.pdf", "b.pdf", "c.pdf"}) {
        document(name);
    }
    std::thread host([&] { engine->run_forever(); });
    ASSERT_TRUE(test::wait_until([&] { return logs.has(Level::Info, "File watcher started"); }));
    request("upload_now");
    ASSERT_TRUE(test::wait_until([&] { return upload_requests() == 1; }));

    stop.request_stop();
    EXPECT_TRUE(engine->cancel_event().is_set());
    EXPECT_EQ(status()["state"], "stopping");
    host.join();
    // The host's engine ends with the process; its end waits for the cycle's bookkeeping.
    engine->wait_for_commands();

    EXPECT_EQ(status()["state"], "stopped");
    EXPECT_EQ(upload_requests(), 1);
    EXPECT_TRUE(logs.has(Level::Warning, "Upload cancelled - skipping remaining 2 batches"));
    // The first batch's document is archived and backed up; the others were never sent
    // and wait in their folder under their own names.
    EXPECT_TRUE(fs::exists(standin->archive_dir() / "Docs" / "a.pdf"));
    EXPECT_EQ(files_named(base, "a.pdf").size(), 1u);
    EXPECT_NE(files_named(base, "a.pdf")[0].parent_path().parent_path(), source());
    EXPECT_EQ(names_in(source()), (std::set<std::string>{"b.pdf", "c.pdf"}));
}

// A timed cycle that comes due while another one runs waits for the engine lock; a stop
// meanwhile must keep it from staging files that it could only fail.
TEST_F(HeadlessEngineTest, ATimedCycleQueuedBehindAnotherNeverStartsOnceTheEngineStops) {
    start_engine();
    document("a.pdf");
    // A manual cycle whose answer comes late holds the lock meanwhile.
    standin->control({{"delay_ms", {{"upload", 5000}}}});
    request("upload_now");
    engine->loop_once();
    ASSERT_TRUE(test::wait_until([&] { return upload_requests() > 0; }));
    const fs::path file = document("b.pdf");
    fs::last_write_time(file, std::chrono::file_clock::from_sys(wall.now() - 10min));
    wall.set(wall.now() + 1h);
    // The timed job notes its start before it asks for the lock.
    ASSERT_TRUE(test::wait_until([&] {
        engine->write_status();
        return !status()["last_upload_time"].is_null();
    }));
    engine->stop_event().request_stop();
    EXPECT_EQ(status()["state"], "stopping");
    EXPECT_TRUE(test::wait_until(
        [&] { return logs.has(Level::Info, "Upload cycle skipped: the engine is stopping"); }));
    engine->wait_for_commands();

    EXPECT_EQ(upload_requests(), 1);
    EXPECT_EQ(names_in(source()), std::set<std::string>{"b.pdf"});
}

TEST_F(HeadlessEngineTest, ASecondEngineOnTheSameClientIsRefused) {
    start_engine();
    EXPECT_THROW(HeadlessTarvel(acme(), factory), EngineAlreadyRunning);
    // A console run in another process, as an administrator would start one.
    const auto console = test::run_program(TARVEL_SERVER_EXE, {"--client", "acme", "--console"});
    EXPECT_EQ(console.exit_code, 1);
    EXPECT_NE(console.err.find("Another Brovik Tarvel Server engine already runs for client acme"),
              std::string::npos)
        << console.err;
    EXPECT_EQ(status()["pid"], ::getpid()) << "the refused engine publishes nothing";

    engine.reset();
    EXPECT_NO_THROW(make_engine());
}

TEST_F(HeadlessEngineTest, LastErrorFollowsCyclesAndFolderUpdates) {
    start_engine();
    standin->control({{"refuse", {{"bad.pdf", "Unsupported document"}}}});
    document("bad.pdf");

    request("upload_now");
    pass();
    EXPECT_EQ(status()["last_error"], "1 document(s) could not be uploaded.");
    EXPECT_TRUE(logs.has(Level::Error, "1 document(s) could not be uploaded."));

    // The next cycle starts without an error and ends without one.
    standin->control({{"refuse", {{"bad.pdf", nullptr}}}});
    request("upload_now");
    pass();
    EXPECT_TRUE(status()["last_error"].is_null());
    EXPECT_EQ(status()["last_cycle"]["success"], 1);

    standin->control({{"script", {{"folders", json::array({500})}}}});
    request("update_folders");
    pass();
    EXPECT_EQ(status()["last_error"], "Upload folder update failed: HTTPError");
    EXPECT_TRUE(logs.has(Level::Error, "Upload folder update failed: HTTPError"));

    request("update_folders");
    pass();
    EXPECT_TRUE(status()["last_error"].is_null());
}

// What keeps a single file from its way is published, with what to do about it.
TEST_F(HeadlessEngineTest, AFileThatCannotBeStagedReachesTheLastError) {
    start_engine();
    const fs::path too_long = document(std::string(243, 'b') + ".pdf");

    request("upload_now");
    pass();

    const std::string text = status()["last_error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("The staging record of " + too_long.string())) << text;
    EXPECT_TRUE(logs.has(Level::Warning, text));
    EXPECT_TRUE(fs::exists(too_long));
}

// A thousand files that fail must not make status.json a megabyte: the last error names
// the first few problems and counts the others.
TEST_F(HeadlessEngineTest, TheLastErrorNamesFiveProblemsAndCountsTheRest) {
    start_engine();
    std::vector<fs::path> too_long;
    for (char letter = 'a'; letter < 'a' + 8; ++letter) {
        too_long.push_back(document(std::string(243, letter) + ".pdf"));
    }

    request("upload_now");
    pass();

    const std::string text = status()["last_error"].get<std::string>();
    EXPECT_TRUE(text.ends_with("; and 3 more")) << text;
    int named = 0;
    for (const auto& file : too_long) {
        named += text.find(file.string()) != std::string::npos ? 1 : 0;
        EXPECT_TRUE(fs::exists(file));
    }
    EXPECT_EQ(named, 5) << text;
}

TEST_F(HeadlessEngineTest, AnUnverifiableServerCertificateReachesTheLastError) {
    start_engine();
    {
        // Nothing on this machine trusts the backend's certificate now.
        ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);
        request("upload_now");
        pass();
        const json record = status();
        EXPECT_EQ(record["server_reachable"], false);
        const std::string text = record["last_error"].get<std::string>();
        EXPECT_TRUE(text.starts_with("The archive server's certificate cannot be verified"))
            << text;
    }
    request("upload_now");
    pass();
    EXPECT_EQ(status()["server_reachable"], true);
    EXPECT_TRUE(status()["last_error"].is_null());
}

// A damaged user.ini must not silently put the built-in backend address and an empty
// token in place of the client's own settings.
TEST_F(HeadlessEngineTest, AUserIniThatCannotBeReadKeepsTheSettingsInForceAndSaysSo) {
    start_engine();
    let_user_ini_time_move();
    write_file(data / "user.ini", "[AUTH]\n[AUTH]\n");

    pass();

    const std::string text = status()["last_error"].get<std::string>();
    EXPECT_TRUE(text.starts_with("user.ini cannot be read (")) << text;
    EXPECT_TRUE(logs.has(Level::Error, text));
    document("a.pdf");
    request("upload_now");
    pass();
    EXPECT_EQ(status()["last_cycle"]["success"], 1);
    EXPECT_EQ(upload_requests(), 1);
}

// What a companion heard from the engine; shared, because the engine owns the companion.
struct CompanionLog {
    std::mutex mutex;
    std::vector<std::string> actions;
    bool closed = false;
};

class RecordingMonitoring final : public BaseServiceMonitoring {
  public:
    explicit RecordingMonitoring(std::shared_ptr<CompanionLog> log) : log_(std::move(log)) {}
    void action(std::string_view name) override {
        std::lock_guard lock(log_->mutex);
        log_->actions.emplace_back(name);
    }
    void reload() override {}
    void notify_update(const std::optional<UpdateInfo>&) override {}
    std::optional<MonitoringStatus> status() const override {
        MonitoringStatus status;
        status.smtp = "ready";
        status.snmp = "off";
        return status;
    }
    void close() override {
        std::lock_guard lock(log_->mutex);
        log_->closed = true;
    }

  private:
    std::shared_ptr<CompanionLog> log_;
};

class NoUpdates final : public UpdateClient {
  public:
    std::optional<UpdateInfo> check_for_updates() override { return std::nullopt; }
    void record_update_check() override {}
    UpdateEvaluation evaluate_update(const UpdateInfo&) override { return {}; }
};

class RecordingFactory final : public EngineFactory {
  public:
    std::shared_ptr<CompanionLog> log = std::make_shared<CompanionLog>();
    mutable UpdateClient* made_update_client = nullptr;
    mutable const HeadlessTarvel* monitored = nullptr;

    std::unique_ptr<BaseServiceMonitoring> create_monitoring(
        HeadlessTarvel& engine) const override {
        monitored = &engine;
        return std::make_unique<RecordingMonitoring>(log);
    }
    std::unique_ptr<UpdateClient> create_update_client(ConfigFact&) const override {
        auto client = std::make_unique<NoUpdates>();
        made_update_client = client.get();
        return client;
    }
};

TEST_F(HeadlessEngineTest, TheCompanionsAreTheFactorys) {
    configure();
    const RecordingFactory companions;
    engine = std::make_unique<HeadlessTarvel>(acme(), companions, std::nullopt, wall, monotonic);
    EXPECT_EQ(companions.monitored, engine.get());
    ASSERT_NE(companions.made_update_client, nullptr);
    EXPECT_EQ(engine->update_client(), companions.made_update_client);

    engine->start();
    EXPECT_EQ(status()["monitoring"]["smtp"], "ready");
    EXPECT_EQ(status()["monitoring"]["snmp"], "off");
    request("upload_now");
    pass();
    engine->shutdown();
    std::lock_guard lock(companions.log->mutex);
    EXPECT_EQ(companions.log->actions,
              (std::vector<std::string>{"upload_now", "upload_cycle", "service_stop"}));
    EXPECT_TRUE(companions.log->closed);
}

TEST_F(HeadlessEngineTest, RunForeverStopsWhenTheHostSetsTheStopEvent) {
    configure();
    std::stop_source stop;
    engine = std::make_unique<HeadlessTarvel>(acme(), NullEngineFactory(), stop, wall);
    std::thread host([&] { engine->run_forever(); });
    ASSERT_TRUE(test::wait_until([&] { return logs.has(Level::Info, "File watcher started"); }));

    stop.request_stop();
    host.join();
    EXPECT_EQ(status()["state"], "stopped");
    EXPECT_TRUE(logs.has(Level::Info, "Brovik Tarvel service engine stopped"));
}

}  // namespace
}  // namespace tarvel::core
