// The client service end to end: the real executable installed into the service
// manager of an isolated machine, its engine uploading to the reference backend over
// HTTPS. Every service start costs seconds, so each test walks through a whole life.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/clients/service_control.hpp"
#include "core/engine/service_host.hpp"
#include "core/runtime/config.hpp"
#include "e2e/e2e_support.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* TOKEN = "e2e-service-token-0123456789";
constexpr const char* SERVICE = "BrovikTarvel-acme";

// Client "acme" on an isolated machine, signed in against the reference backend, whose
// CA the installer commands hand on to the services they start.
class ServiceE2ETest : public testing::Test {
  protected:
    IsolatedMachine machine;
    ScopedEnv client{"TARVEL_CLIENT_ID", "acme"};
    Standin standin{{"--token", TOKEN}};
    ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
    fs::path base = machine.root() / "Brovik";
    fs::path data = machine.data_root() / "clients" / "acme";
    fs::path source = base / "FTPS" / "Out" / "Docs";
    // Named by the settings; configure() finds them.
    fs::path backup;
    fs::path staging;
    core::ServiceControl control{TARVEL_SERVER_EXE};

    void TearDown() override {
        // Nothing may outlive the machine's folder.
        try {
            control.remove(core::ClientId("acme"));
        } catch (const std::exception& e) {
            ADD_FAILURE() << "The service could not be removed: " << e.what();
        }
    }

    void configure(int batch_size = 20) {
        write_file(data / "user.ini", "[DIRECTORIES]\nbase_dir = " + base.string() +
                                          "\n\n[SETTINGS]\nupload_url = " + standin.base_url() +
                                          "\ndownload_url = " + standin.origin() +
                                          "\nallowed_extensions = pdf\n");
        core::ConfigFact settings;
        settings.set("AUTH", "oauth_token", TOKEN);
        settings.set("AUTH", "batch_size", std::to_string(batch_size));
        settings.save_config();
        backup = base / settings.get("DIRECTORIES", "backup_dir_name");
        staging = base / "System" / settings.get("DIRECTORIES", "temp_dir_name");
    }

    static ProcessResult server(const std::vector<std::string>& args) {
        return run_program(TARVEL_SERVER_EXE, args);
    }

    // Old enough for a timed cycle, and for the recovery of a restarted engine.
    void document(const std::string& name) const {
        const fs::path path = source / name;
        write_file(path, "content of " + name);
        fs::last_write_time(path, fs::file_time_type::clock::now() - 10min);
    }

    void request(const std::string& name) const { write_file(data / "commands" / name, ""); }

    json status() const {
        std::ifstream in(data / "status.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const json record = json::parse(text.str(), nullptr, false);
        return record.is_discarded() ? json::object() : record;
    }

    bool engine_is(const std::string& state) const { return status().value("state", "") == state; }

    std::optional<int> service_process() const {
        return platform::query_service_status(SERVICE).process_id;
    }

    int uploads_received() {
        return standin.control(json::object())["requests"].value("upload", 0);
    }

    bool archived(const std::string& name) const {
        return fs::exists(standin.archive_dir() / "Docs" / name);
    }

    std::string client_log() const { return all_text_below(data / "logs"); }

    std::size_t manual_uploads_finished() const {
        const std::string log = client_log();
        std::size_t count = 0;
        for (auto at = log.find("Manual upload finished"); at != std::string::npos;
             at = log.find("Manual upload finished", at + 1)) {
            ++count;
        }
        return count;
    }

    // Runs --console until it is idle, then sends the signal: it must end cleanly.
    void run_console_until(Signal signal);

    // Installed with a restart delay a test can wait for, and started.
    void start_with_quick_restarts() {
        control.install(core::ClientId("acme"), false);
        platform::ServiceConfig config = platform::query_service_config(SERVICE);
        ASSERT_EQ(config.failure_actions.restart_delays.size(), 3U);
        config.failure_actions.restart_delays = {1000ms};
        platform::change_service_config(SERVICE, config);
        const ProcessResult started = server({"--client", "acme", "--start-service"});
        ASSERT_EQ(started.exit_code, 0) << started.err;
        ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));
    }

    // The engine's note of the batch whose request is out; none between batches.
    std::optional<json> batch_in_flight() const {
        std::ifstream in(staging / ".batch-in-flight", std::ios::binary);
        if (!in) {
            return std::nullopt;
        }
        std::stringstream text;
        text << in.rdbuf();
        const json note = json::parse(text.str(), nullptr, false);
        return note.is_object() ? std::optional(note) : std::nullopt;
    }

    // SIGKILL to the engine, and back once the service manager has restarted it and its
    // recovery has emptied the staging folder.
    void kill_and_await_restart() {
        const auto killed = service_process();
        ASSERT_TRUE(killed.has_value());
        ASSERT_TRUE(send_signal(*killed, Signal::Kill));
        ASSERT_TRUE(wait_until([&] {
            return status().value("pid", 0) != *killed && engine_is("idle") &&
                   documents_below(staging).empty();
        }));
    }

    std::multiset<std::string> quarantined() const {
        return documents_below(base / "System" / "Failed");
    }
};

TEST_F(ServiceE2ETest, InstalledServiceUploadsOnScheduleAndOnRequestAndStopsThroughStopping) {
    configure();
    document("scheduled.pdf");

    ProcessResult result = server({"--client", "acme", "--install-service"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(control.query_state(core::ClientId("acme")), core::ServiceState::Running);
    EXPECT_EQ(platform::query_service_config(SERVICE).command_line,
              "\"" + std::string(TARVEL_SERVER_EXE) + "\" --client acme --service");
    EXPECT_NE(client_log().find("Service created: "), std::string::npos);
    ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));
    const auto first_process = service_process();

    // A second install over the running service updates it and leaves it running.
    result = server({"--client", "acme", "--install-service"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_NE(client_log().find("Service updated: "), std::string::npos);
    EXPECT_EQ(service_process(), first_process);

    result = server({"--client", "acme", "--console"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, std::string(core::CONSOLE_REFUSED) + "\n");

    // The first timed cycle comes one interval (a minute) after the start.
    ASSERT_TRUE(wait_until([&] { return archived("scheduled.pdf"); }, 120s));
    ASSERT_TRUE(wait_until([&] { return status()["last_cycle"].is_object(); }));
    EXPECT_EQ(status()["last_cycle"]["success"], 1);
    EXPECT_FALSE(status()["last_upload_time"].is_null());
    EXPECT_EQ(documents_below(backup), std::multiset<std::string>{"scheduled.pdf"});

    document("requested.pdf");
    request("upload_now");
    ASSERT_TRUE(wait_until([&] { return archived("requested.pdf"); }));
    ASSERT_TRUE(wait_until([&] {
        return client_log().find("Manual upload finished - success: 1, failed: 0") !=
               std::string::npos;
    }));
    EXPECT_FALSE(fs::exists(data / "commands" / "upload_now"));

    // A stop while the answer to a sent batch is awaited: the engine lets the batch
    // finish, so the service is seen stopping for a while. (A stop before the body is
    // out gives the request up instead.)
    standin.control({{"delay_ms", {{"upload", 3000}}}});
    const int before = uploads_received();
    document("slow.pdf");
    request("upload_now");
    ASSERT_TRUE(wait_until([&] {
        const auto note = batch_in_flight();
        return uploads_received() > before && note && note->value("sent", false);
    }));
    auto stop = std::async(std::launch::async, [] {
        return server({"--client", "acme", "--stop-service"});
    });
    std::vector<std::string> states{"running"};
    ASSERT_TRUE(wait_until(
        [&] {
            const std::string state(core::state_name(control.query_state(core::ClientId("acme"))));
            if (state != states.back()) {
                states.push_back(state);
            }
            return state == "stopped";
        },
        60s));
    EXPECT_EQ(states, (std::vector<std::string>{"running", "stopping", "stopped"}));
    EXPECT_EQ(stop.get().exit_code, 0);
    EXPECT_TRUE(engine_is("stopped"));
    EXPECT_TRUE(archived("slow.pdf"));
    EXPECT_EQ(documents_below(backup),
              (std::multiset<std::string>{"requested.pdf", "scheduled.pdf", "slow.pdf"}));

    result = server({"--client", "acme", "--remove-service"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(control.query_state(core::ClientId("acme")), core::ServiceState::NotInstalled);
}

// SIGKILL in the middle of a cycle: the service manager's failure action restarts the
// service, and the new engine brings back what the dead one had staged.
TEST_F(ServiceE2ETest, ServiceKilledInTheMiddleOfACycleIsRestartedAndLosesNoDocument) {
    configure(1);
    control.install(core::ClientId("acme"), false);
    // The failure action as installed, with a restart delay a test can wait for.
    platform::ServiceConfig config = platform::query_service_config(SERVICE);
    ASSERT_EQ(config.failure_actions.restart_delays.size(), 3U);
    config.failure_actions.restart_delays = {1000ms};
    platform::change_service_config(SERVICE, config);
    const ProcessResult started = server({"--client", "acme", "--start-service"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));

    const std::vector<std::string> names{"a.pdf", "b.pdf", "c.pdf"};
    standin.control({{"delay_ms", {{"upload", 2000}}}});
    for (const auto& name : names) {
        document(name);
    }
    request("upload_now");
    ASSERT_TRUE(wait_until([&] { return uploads_received() >= 1; }));
    const auto killed = service_process();
    ASSERT_TRUE(killed.has_value());
    ASSERT_TRUE(send_signal(*killed, Signal::Kill));
    // Nobody moves them before the restart: the dead engine left them staged.
    EXPECT_FALSE(documents_below(staging).empty());

    ASSERT_TRUE(wait_until([&] {
        const auto now = platform::query_service_status(SERVICE);
        return now.state == platform::ServiceState::Running && now.process_id &&
               now.process_id != killed;
    }));
    standin.control({{"delay_ms", {{"upload", 0}}}});
    ASSERT_TRUE(wait_until([&] {
        return status().value("pid", 0) != *killed && engine_is("idle") &&
               documents_below(staging).empty();
    }));
    request("upload_now");

    const std::multiset<std::string> all(names.begin(), names.end());
    EXPECT_TRUE(wait_until([&] {
        return documents_below(standin.archive_dir()) == all && documents_below(backup) == all;
    })) << "archived: "
        << documents_below(standin.archive_dir()).size()
        << ", backed up: " << documents_below(backup).size();
    EXPECT_TRUE(documents_below(source).empty());
    EXPECT_TRUE(documents_below(base / "System").empty());
}

// Four kills while a batch waits for its answer: the archive may hold the batch each time,
// so no kill counts against its files, and the files staged behind it return as they
// were. Nothing ends in quarantine; every document is backed up in the end.
TEST_F(ServiceE2ETest, FourKillsWithABatchInFlightQuarantineNothingTheArchiveTook) {
    configure(1);
    start_with_quick_restarts();
    const std::vector<std::string> names{"a.pdf", "b.pdf", "c.pdf"};
    const std::multiset<std::string> all(names.begin(), names.end());
    for (const auto& name : names) {
        document(name);
    }
    standin.control({{"delay_ms", {{"upload", 60000}}}});
    for (int kill = 1; kill <= 4; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        const int before = uploads_received();
        request("upload_now");
        ASSERT_TRUE(wait_until([&] {
            const auto note = batch_in_flight();
            return uploads_received() > before && note && note->value("sent", false);
        }));
        kill_and_await_restart();
        EXPECT_EQ(files_below(source), names) << "back under the names they had";
    }
    standin.control({{"delay_ms", {{"upload", 0}}}});
    request("upload_now");
    ASSERT_TRUE(wait_until([&] { return documents_below(backup) == all; }));
    EXPECT_TRUE(quarantined().empty());
    EXPECT_TRUE(documents_below(source).empty());
}

// A kill while the request is still being sent counts against the files of that request
// only: a file whose sending crashes the engine must not crash it for ever.
TEST_F(ServiceE2ETest, AKillWhileARequestIsBeingSentCountsAgainstItsFilesOnly) {
    configure(1);
    start_with_quick_restarts();
    // Sorted first, so it is the batch in flight; slow to take, so the kill comes while
    // it is being sent.
    const fs::path large = source / "a.pdf";
    write_file(large, std::string(20 * 1024 * 1024, 'x'));
    fs::last_write_time(large, fs::file_time_type::clock::now() - 10min);
    document("b.pdf");
    document("c.pdf");
    standin.control({{"receive_delay_ms", {{"upload", 100}}}});
    request("upload_now");
    ASSERT_TRUE(wait_until([&] {
        const auto note = batch_in_flight();
        return uploads_received() > 0 && note && !note->value("sent", true);
    }));
    kill_and_await_restart();

    EXPECT_EQ(files_below(source), (std::vector<std::string>{"b.pdf", "c.pdf", "retry1__a.pdf"}));
    EXPECT_TRUE(documents_below(standin.archive_dir()).empty())
        << "the archive keeps nothing of a request cut short";
}

// The archive takes 100 s to answer a batch it received whole: a stop waits for that
// answer instead of leaving the batch to be sent again, --stop-service says the service
// is still stopping when its own wait is over, and the service manager lets the engine
// finish. Every document reaches the archive once.
TEST_F(ServiceE2ETest, AStopDuringALongAnswerWaitsForItTellsTheTruthAndSendsNothingAgain) {
    configure();
    const std::vector<std::string> names{"a.pdf", "b.pdf", "c.pdf", "d.pdf", "e.pdf"};
    const std::multiset<std::string> all(names.begin(), names.end());
    for (const auto& name : names) {
        document(name);
    }
    ProcessResult result = server({"--client", "acme", "--install-service"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));
    standin.control({{"delay_ms", {{"upload", 100000}}}});
    // A timed cycle: a manual one gives up an answer after a minute by itself.
    ASSERT_TRUE(wait_until(
        [&] {
            const auto note = batch_in_flight();
            return uploads_received() == 1 && note && note->value("sent", false);
        },
        120s));

    result = server({"--client", "acme", "--stop-service"});
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_NE(result.err.find("Service stop failed: The service BrovikTarvel-acme is still "
                              "stopping; it may be waiting for the archive server's answer"),
              std::string::npos)
        << result.err;
    EXPECT_EQ(control.query_state(core::ClientId("acme")), core::ServiceState::Stopping);
    EXPECT_TRUE(engine_is("stopping"));

    ASSERT_TRUE(wait_until(
        [&] { return control.query_state(core::ClientId("acme")) == core::ServiceState::Stopped; },
        120s));
    EXPECT_TRUE(engine_is("stopped"));
    EXPECT_EQ(documents_below(backup), all);
    EXPECT_TRUE(documents_below(staging).empty());
    EXPECT_EQ(client_log().find("did not stop within"), std::string::npos);

    standin.control({{"delay_ms", {{"upload", 0}}}});
    ASSERT_TRUE(control.start_service(core::ClientId("acme"), core::START_TIMEOUT));
    ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));
    request("upload_now");
    ASSERT_TRUE(wait_until(
        [&] { return client_log().find("Manual upload finished") != std::string::npos; }));
    EXPECT_EQ(uploads_received(), 1) << "nothing was sent again";
    EXPECT_TRUE(documents_below(source).empty());
}

// A stop while a batch is still being sent gives its request up at once: the archive
// keeps nothing of it, the files return under the names they had, and the service stops
// well within its wait hint. The next start sends each document once.
TEST_F(ServiceE2ETest, AStopWhileABatchIsBeingSentGivesItUpAndTheArchiveKeepsNothing) {
    configure();
    const fs::path large = source / "a.pdf";
    write_file(large, std::string(20 * 1024 * 1024, 'x'));
    fs::last_write_time(large, fs::file_time_type::clock::now() - 10min);
    document("b.pdf");
    ProcessResult result = server({"--client", "acme", "--install-service"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));
    standin.control({{"receive_delay_ms", {{"upload", 100}}}});
    request("upload_now");
    ASSERT_TRUE(wait_until([&] {
        const auto note = batch_in_flight();
        return uploads_received() == 1 && note && !note->value("sent", true);
    }));

    const auto stop_started = std::chrono::steady_clock::now();
    result = server({"--client", "acme", "--stop-service"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_LT(std::chrono::steady_clock::now() - stop_started, core::STOP_WAIT_HINT_MS);
    EXPECT_TRUE(engine_is("stopped"));
    EXPECT_TRUE(documents_below(standin.archive_dir()).empty());
    EXPECT_EQ(files_below(source), (std::vector<std::string>{"a.pdf", "b.pdf"}));

    standin.control({{"receive_delay_ms", {{"upload", 0}}}});
    ASSERT_TRUE(control.start_service(core::ClientId("acme"), core::START_TIMEOUT));
    ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));
    request("upload_now");
    ASSERT_TRUE(wait_until([&] {
        return documents_below(backup) == std::multiset<std::string>{"a.pdf", "b.pdf"};
    }));
    std::multiset<std::string> received;
    const json record = standin.control(json::object());
    for (const auto& upload : record["uploads"]) {
        received.insert(upload["name"].get<std::string>());
    }
    EXPECT_EQ(received, (std::multiset<std::string>{"a.pdf", "b.pdf"}));
}

// The stop reaches the engine while its first batch is in flight: that batch's answer
// is kept, the second batch is not sent, the service ends within its wait hint, and the
// next start sends the rest, so the backend receives every document exactly once.
TEST_F(ServiceE2ETest, AStopDuringATwoBatchUploadEndsInTimeAndSendsNoDocumentTwice) {
    configure(1);
    const std::vector<std::string> names{"a.pdf", "b.pdf"};
    for (const auto& name : names) {
        document(name);
    }
    ProcessResult result = server({"--client", "acme", "--install-service"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));
    standin.control({{"delay_ms", {{"upload", 3000}}}});
    request("upload_now");
    ASSERT_TRUE(wait_until([&] { return uploads_received() == 1; }));

    const auto wait_hint =
        std::chrono::duration_cast<std::chrono::seconds>(core::STOP_WAIT_HINT_MS);
    EXPECT_TRUE(control.stop_service(core::ClientId("acme"), wait_hint));
    EXPECT_TRUE(engine_is("stopped"));
    EXPECT_EQ(uploads_received(), 1) << "the second batch is never sent";
    EXPECT_TRUE(documents_below(staging).empty());
    EXPECT_EQ(documents_below(backup), std::multiset<std::string>{"a.pdf"});

    standin.control({{"delay_ms", {{"upload", 0}}}});
    ASSERT_TRUE(control.start_service(core::ClientId("acme"), core::START_TIMEOUT));
    ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));
    request("upload_now");
    const std::multiset<std::string> all(names.begin(), names.end());
    ASSERT_TRUE(wait_until([&] { return documents_below(backup) == all; }));
    std::multiset<std::string> received;
    const json record = standin.control(json::object());
    for (const auto& upload : record["uploads"]) {
        received.insert(upload["name"].get<std::string>());
    }
    EXPECT_EQ(received, all);
    EXPECT_TRUE(documents_below(source).empty());
}

// Started from a careless administrator's shell, the service behaves as one started from
// a clean one: its files keep their modes, its times the system's zone, and the
// development switch of that shell does not reach it.
TEST_F(ServiceE2ETest, AServiceStartedFromACarelessShellBehavesAsFromACleanOne) {
    configure();
    document("a.pdf");
    const ProcessResult result = run_program(
        "/bin/sh",
        {"-c", "umask 000; exec \"$0\" --client acme --install-service", TARVEL_SERVER_EXE},
        {"TZ=Pacific/Kiritimati", "TARVEL_DEV_MODE=1", "DEV_MODE=1"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] { return engine_is("idle"); }));
    request("upload_now");
    ASSERT_TRUE(wait_until([&] { return archived("a.pdf"); }));
    ASSERT_TRUE(wait_until([&] { return documents_below(backup).size() == 1; }));

    const int pid = service_process().value();
    std::ifstream environ_file("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
    std::vector<std::string> environment;
    for (std::string entry; std::getline(environ_file, entry, '\0');) {
        environment.push_back(entry.substr(0, entry.find('=')));
    }
    for (const std::string name : {"TZ", "TARVEL_DEV_MODE", "DEV_MODE"}) {
        EXPECT_EQ(std::count(environment.begin(), environment.end(), name), 0) << name;
    }
    // Nothing the service wrote is open to every account.
    for (const fs::path& written : {data / "status.json", staging, backup}) {
        EXPECT_EQ(fs::status(written).permissions() & fs::perms::others_all, fs::perms::none)
            << written;
    }
    // The heartbeat in the system's zone, not fourteen hours ahead.
    const std::string heartbeat = status()["heartbeat"].get<std::string>();
    std::tm parsed{};
    std::istringstream(heartbeat) >> std::get_time(&parsed, "%Y-%m-%dT%H:%M:%S");
    parsed.tm_isdst = -1;
    const auto written_at = std::chrono::system_clock::from_time_t(std::mktime(&parsed));
    const auto off = std::chrono::abs(written_at - std::chrono::system_clock::now());
    EXPECT_LT(off, 10min) << heartbeat;
}

// Every entry below the folder, links not followed: its kind, content and time.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        const auto time = entry.symlink_status().type() == fs::file_type::regular
                              ? fs::last_write_time(entry.path()).time_since_epoch().count()
                              : 0;
        entries[relative] = entry.is_regular_file()
                                ? "file " + std::to_string(time) + " " + read_file(entry.path())
                                : "folder";
    }
    return entries;
}

std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream text;
    text << std::put_time(&local, "%Y-%m-%d");
    return text.str();
}

// Old files laid out as each working folder holds them: loose, by category, as
// staging below System, as quarantine (of today, with records) at the top and below
// System, and one that is no document.
void lay_out_old_files(const fs::path& outside, const fs::path& source) {
    const auto old = [](const fs::path& path, const std::string& text) {
        write_file(path, text);
        fs::last_write_time(path, fs::file_time_type::clock::now() - 2h);
    };
    const auto quarantined = [&](const fs::path& day, const std::string& name) {
        const fs::path folder = day / "Docs" / (name + "_12-00-00_000000");
        old(folder / (name + ".pdf"), "old quarantined " + name);
        old(folder / "metadata.json", json{{"filename", name + ".pdf"},
                                           {"original_path", (source / (name + ".pdf")).string()},
                                           {"quarantine_time", today() + " 12:00:00.000000"},
                                           {"retry_count", 3},
                                           {"reason", "upload_failed"}}
                                          .dump(2));
    };
    old(outside / "old-loose.pdf", "old loose");
    old(outside / "old-note.txt", "old note");
    old(outside / "Docs" / "old-category.pdf", "old category");
    old(outside / "temp" / "Docs" / "old-staged.pdf", "old staged");
    quarantined(outside / today(), "old-failed");
    quarantined(outside / "Failed" / today(), "old-system-failed");
}

struct Root {
    std::string name;
    // Below the base folder.
    fs::path folder;
    // What sends the engine there, with the link in place.
    std::function<void()> exercise;
};

// A working folder of the running service, which runs as root, swapped for a link to a
// folder of old files elsewhere: the service neither takes files from there nor puts
// documents there, and says so where an administrator looks.
TEST_F(ServiceE2ETest, EveryWorkingRootSwappedForALinkIsRefusedVisiblyAndNothingMoves) {
    configure();
    const auto last_error = [&] {
        const json record = status();
        return record.contains("last_error") && record["last_error"].is_string()
                   ? record["last_error"].get<std::string>()
                   : std::string();
    };
    ProcessResult result =
        run_program(TARVEL_SERVER_EXE, {"--client", "acme", "--install-service"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] { return status().value("state", "") == "idle"; }));

    const auto upload = [&] { request("upload_now"); };
    const std::vector<Root> roots{
        {"staging", "System/temp",
         [&] {
             document("staged-here.pdf");
             upload();
         }},
        {"source folder", "FTPS/Out/Docs", upload},
        {"System", "System",
         [&] {
             document("system-here.pdf");
             upload();
         }},
        {"quarantine", "System/Failed",
         [&] {
             standin.control(
                 {{"refuse", {{"too-big.pdf", "File exceeds maximum size limit (25MB)"}}}});
             document("too-big.pdf");
             upload();
             request("retry_failed");
         }},
        {"backup", "backup",
         [&] {
             document("backed-up.pdf");
             upload();
         }},
        {"unsupported tree", "Unsupported Files",
         [&] {
             write_file(source / "note.txt", "not a document");
             upload();
         }},
        {"upload folder", "Upload Folders/Scans", upload},
    };
    for (const auto& root : roots) {
        SCOPED_TRACE(root.name);
        const fs::path real = base / root.folder;
        const fs::path aside = machine.root() / ("aside-" + root.folder.filename().string());
        const fs::path outside = machine.root() / ("outside-" + root.folder.filename().string());
        fs::create_directories(real);
        lay_out_old_files(outside, source);
        const auto before = snapshot(outside);
        fs::rename(real, aside);
        fs::create_directory_symlink(outside, real);

        // An "Upload now" while the last one still runs is ignored: each case waits for
        // its own to finish.
        const std::size_t finished = manual_uploads_finished();
        root.exercise();
        const std::string refusal = real.string() + " is a symbolic link and is not followed";
        EXPECT_TRUE(wait_until([&] {
            return manual_uploads_finished() > finished &&
                   last_error().find(refusal) != std::string::npos &&
                   !fs::exists(data / "commands" / "upload_now") &&
                   !fs::exists(data / "commands" / "retry_failed") &&
                   status().value("state", "") == "idle";
        })) << last_error();

        EXPECT_EQ(snapshot(outside), before);
        for (const auto& name : documents_below(standin.archive_dir())) {
            EXPECT_FALSE(name.starts_with("old-")) << name << " reached the backend";
        }
        EXPECT_NE(all_text_below(data / "logs").find(refusal), std::string::npos);
        EXPECT_NE(all_text_below(data / "error-events").find(refusal), std::string::npos);

        fs::remove(real);
        fs::rename(aside, real);
    }
    // The documents that met the refusals are all still here or archived: none went out.
    std::multiset<std::string> kept = documents_below(base);
    for (const auto& name : documents_below(standin.archive_dir())) {
        kept.insert(name);
    }
    for (const std::string name :
         {"staged-here.pdf", "system-here.pdf", "too-big.pdf", "backed-up.pdf"}) {
        EXPECT_GE(kept.count(name), 1U) << name;
    }
}

// Every mode below the folder that the group or others may write, links not followed.
std::vector<std::string> open_to_writers(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        // A temporary renamed away since the listing has no mode (perms::unknown).
        const fs::file_status status = entry.symlink_status();
        const fs::perms perms = status.permissions();
        if (status.type() != fs::file_type::not_found &&
            (perms & (fs::perms::group_write | fs::perms::others_write)) != fs::perms::none) {
            found.push_back(entry.path().string());
        }
    }
    return found;
}

// Commands run from a shell with umask 000 leave nothing that another account could
// change, and the supervisor never runs a service from a record that another account
// owns or may write: as root that would run the other account's command as root.
TEST_F(ServiceE2ETest, ADatabaseMadeUnderUmaskZeroIsClosedAndAForeignRecordNeverRuns) {
    const auto careless = [](const std::vector<std::string>& args) {
        std::string line = "umask 000; exec \"$0\"";
        std::vector<std::string> shell{"-c", "", TARVEL_SERVER_EXE};
        for (std::size_t i = 0; i < args.size(); ++i) {
            line += " \"$" + std::to_string(i + 1) + "\"";
            shell.push_back(args[i]);
        }
        shell[1] = line;
        return run_program("/bin/sh", shell);
    };
    ProcessResult result =
        careless({"--add-client", "Careless Office", (machine.root() / "careless").string()});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    result = careless({"--client", "acme", "--install-service"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] {
        return control.query_state(core::ClientId("acme")) == core::ServiceState::Running;
    }));

    const fs::path programdata = machine.data_root().parent_path();
    const fs::path database = machine.root() / "scm";
    for (const fs::path& folder : {programdata, database}) {
        EXPECT_EQ(open_to_writers(folder), std::vector<std::string>{}) << folder;
    }
    EXPECT_EQ(fs::status(programdata).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(machine.data_root()).permissions(), fs::perms(0750));
    EXPECT_EQ(fs::status(database).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(database / SERVICE).permissions(), fs::perms(0755));

    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root can hand a record to another account";
    }
    ASSERT_EQ(server({"--client", "acme", "--stop-service"}).exit_code, 0);
    const fs::path record = database / SERVICE / "config.json";
    struct Change {
        std::string name;
        std::function<void()> make;
        std::string refusal;
    };
    const std::vector<Change> changes{
        {"owned by nobody", [&] { ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0); },
         "it belongs to uid 65534"},
        {"writable by others", [&] { fs::permissions(record, fs::perms(0646)); },
         "its group or others may change it (mode 0646)"},
        {"folder writable by its group",
         [&] { fs::permissions(database / SERVICE, fs::perms(0775)); },
         "its group or others may change it (mode 0775)"},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        change.make();
        result = server({"--client", "acme", "--start-service"});
        EXPECT_NE(result.exit_code, 0);
        EXPECT_NE(result.err.find("is refused: " + change.refusal), std::string::npos)
            << result.err;
        EXPECT_EQ(control.query_state(core::ClientId("acme")), core::ServiceState::Stopped);
        ASSERT_EQ(::chown(record.c_str(), 0, 0), 0);
        fs::permissions(record, fs::perms(0644));
        fs::permissions(database / SERVICE, fs::perms(0755));
    }
    result = server({"--client", "acme", "--start-service"});
    EXPECT_EQ(result.exit_code, 0) << result.err;
}

// A service waiting for its restart after a crash comes back by itself, so a console
// engine beside it would soon meet a second one.
TEST_F(ServiceE2ETest, TheConsoleIsRefusedWhileACrashRestartIsPending) {
    control.install(core::ClientId("acme"), false);
    platform::ServiceConfig config = platform::query_service_config(SERVICE);
    // Without a start log the stand-in fails every start.
    config.command_line = "\"" + std::string(TARVEL_TEST_SERVICE_EXE) + "\" --fail-starts 1";
    config.failure_actions.restart_delays = {std::chrono::milliseconds(1h)};
    platform::change_service_config(SERVICE, config);
    platform::start_service(SERVICE, TARVEL_TEST_SERVICE_EXE);
    ASSERT_TRUE(wait_until([&] { return control.restart_pending(core::ClientId("acme")); }));
    ASSERT_EQ(control.query_state(core::ClientId("acme")), core::ServiceState::Stopped);

    const ProcessResult result = server({"--client", "acme", "--console"});
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_EQ(result.out, std::string(core::CONSOLE_REFUSED) + "\n");
}

// Ctrl+C, and the stop request that kill or a container's stop sends, end it alike.
TEST_F(ServiceE2ETest, ConsoleRunsTheEngineUntilCtrlCOrAStopRequest) {
    configure();
    for (const Signal signal : {Signal::Interrupt, Signal::Terminate}) {
        SCOPED_TRACE(signal == Signal::Interrupt ? "Ctrl+C" : "SIGTERM");
        run_console_until(signal);
    }
}

void ServiceE2ETest::run_console_until(Signal signal) {
    const fs::path output = machine.root() / "console.out";
    ChildProcess console([&] {
        const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::dup2(fd, STDERR_FILENO);
        const char* argv[] = {TARVEL_SERVER_EXE, "--client", "acme", "--console", nullptr};
        ::execv(TARVEL_SERVER_EXE, const_cast<char* const*>(argv));
        return 127;
    });
    ASSERT_TRUE(wait_until([&] {
        return fs::exists(output) &&
               read_file(output).find(core::CONSOLE_RUNNING) != std::string::npos &&
               engine_is("idle");
    }));
    EXPECT_EQ(status()["pid"], console.pid());

    ASSERT_TRUE(send_signal(console.pid(), signal));
    EXPECT_EQ(console.wait(), 0);
    const std::string printed = read_file(output);
    const auto running = printed.find(core::CONSOLE_RUNNING);
    EXPECT_NE(printed.find("\nStopping...\n", running), std::string::npos) << printed;
    EXPECT_TRUE(engine_is("stopped"));
}

}  // namespace
}  // namespace tarvel::test
