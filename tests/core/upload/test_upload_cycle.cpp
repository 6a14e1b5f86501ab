#include "core/upload/upload_cycle.hpp"

#include <fmt/chrono.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "core/runtime/config.hpp"
#include "core/signin/auth_app.hpp"
#include "core/upload/retry_marker.hpp"
#include "core/upload/upload_folders.hpp"
#include "core/upload/upload_manager.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using std::chrono::system_clock;
using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::Standin;
using test::write_file;
using Files = std::vector<std::string>;

constexpr const char* TOKEN = "cycle-test-token";

// The file names of a tree, without their folders and without records.
Files names_in(const fs::path& folder) {
    Files names;
    for (const auto& file : test::files_below(folder)) {
        const std::string name = fs::path(file).filename().string();
        if (name != "metadata.json" && !name.ends_with(".metadata") && !name.starts_with(".")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

CycleRequest manual_request(ProgressCallback progress = {}) {
    return {true, std::move(progress), std::nullopt, nullptr};
}

// The settings, the clock and the upload tree of one client.
class CycleTestBase : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    ScopedEnv locale{"LC_ALL", "C"};
    std::atomic<system_clock::time_point> now{
        std::chrono::floor<std::chrono::seconds>(system_clock::now())};
    Clock clock = [this] { return now.load(); };
    fs::path base = machine.root() / "Brovik";
    std::unique_ptr<ConfigFact> config;
    std::vector<std::chrono::seconds> pauses;
    std::unique_ptr<UploadManager> uploader;
    std::unique_ptr<AuthApp> auth;
    std::unique_ptr<UploadCycle> cycle;

    void SetUp() override {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->is_dev_mode = false;
        config->set("DIRECTORIES", "base_dir", base.string());
        config->set("SETTINGS", "allowed_extensions", "pdf,dx_");
        config->set("AUTH", "oauth_token", TOKEN);
        config->save_config();
    }

    // Made after a test has adjusted the settings, as the engine makes them at start.
    void build() {
        uploader = std::make_unique<UploadManager>(
            *config, [this](std::chrono::seconds pause) { pauses.push_back(pause); });
        auth = std::make_unique<AuthApp>(*config);
        cycle = std::make_unique<UploadCycle>(*config, *uploader, check_token(), clock);
    }

    TokenCheck check_token() {
        return [this] { return auth->validate_token(); };
    }

    fs::path out(const std::string& name) const { return base / "FTPS" / "Out" / name; }
    fs::path folders(const std::string& name) const { return base / "Upload Folders" / name; }
    fs::path staging() const { return base / "System" / "temp"; }
    fs::path backup() const { return base / "backup"; }
    fs::path quarantine() const { return base / "System" / "Failed"; }
    fs::path metrics_file() const { return base / "System" / "metrics.json"; }
    fs::path history_file() const { return machine.root() / "client" / "daily-reports.json"; }

    // A document last written `age` before the test clock's now.
    fs::path document(const fs::path& path, system_clock::duration age = 2min) {
        write_file(path, "content of " + path.filename().string());
        fs::last_write_time(path, std::chrono::file_clock::from_sys(now.load() - age));
        return path;
    }
};

class UploadCycleTest : public CycleTestBase {
  protected:
    Standin standin{{"--token", TOKEN}};
    ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};

    void SetUp() override {
        CycleTestBase::SetUp();
        config->set("SETTINGS", "upload_url", standin.base_url());
    }

    json uploads() { return standin.control(json::object())["uploads"]; }
    int upload_requests() { return standin.control(json::object())["requests"]["upload"]; }
};

TEST_F(UploadCycleTest, CycleUploadsBacksUpAndRecordsTheDocuments) {
    build();
    document(folders("Scans") / "a.pdf");
    document(out("Docs") / "b.pdf");
    document(out("Docs") / "b.pdf.dx_");
    document(out("Docs") / "2024" / "c.pdf");

    testing::internal::CaptureStdout();
    const CycleReport result = cycle->run({});
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_EQ(result.accepted, 3);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(test::files_below(standin.archive_dir()),
              (Files{"Docs/2024/c.pdf", "Docs/b.pdf", "Docs/b.pdf.dx_", "Scans/a.pdf"}));
    EXPECT_EQ(names_in(backup()), (Files{"a.pdf", "b.pdf", "b.pdf.dx_", "c.pdf"}));
    EXPECT_TRUE(test::files_below(staging()).empty());
    EXPECT_TRUE(test::files_below(base / "FTPS").empty());
    EXPECT_TRUE(test::files_below(base / "Upload Folders").empty());
    for (const auto& file : test::files_below(backup())) {
        if (fs::path(file).filename() == "metadata.json") {
            const json record = json::parse(read_file(backup() / file));
            EXPECT_EQ(record["status"], "success") << file;
            EXPECT_NE(record["original_path"], "Unknown") << file;
        }
    }

    const json metrics = json::parse(read_file(metrics_file()));
    EXPECT_EQ(metrics["total_uploaded"], 3);
    EXPECT_EQ(metrics["total_failed"], 0);
    EXPECT_EQ(metrics["staged_last_cycle"], 4);
    const json history = json::parse(read_file(history_file()));
    ASSERT_EQ(history.size(), 1u);
    EXPECT_EQ(history.begin().value()["uploaded"], 3);
    EXPECT_EQ(history.begin().value()["cycles"], 1);

    EXPECT_NE(console.find("Staged 4 files for upload:\n"), std::string::npos) << console;
    EXPECT_NE(console.find("  - b.pdf.dx_\n"), std::string::npos) << console;
    EXPECT_NE(console.find("Cycle complete - Success: 3, Failed: 0\n"), std::string::npos);
}

TEST_F(UploadCycleTest, TimedCycleLeavesAFreshFileThatAManualUploadTakes) {
    build();
    LogCapture logs;
    const fs::path fresh = document(folders("Scans") / "fresh.pdf", 10s);

    EXPECT_EQ(cycle->run({}).accepted, 0);
    EXPECT_TRUE(fs::exists(fresh));
    EXPECT_TRUE(logs.has(log::Level::Info, "Upload cycle: no files found"));
    // A cycle that staged nothing keeps no accounts.
    EXPECT_FALSE(fs::exists(metrics_file()));
    EXPECT_FALSE(fs::exists(history_file()));

    std::vector<std::string> progress;
    const CycleReport result = cycle->run(
        manual_request([&](const std::string& message, int, int) { progress.push_back(message); }));
    EXPECT_EQ(result.accepted, 1);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_EQ(test::files_below(standin.archive_dir()), (Files{"Scans/fresh.pdf"}));
    EXPECT_EQ(progress, (std::vector<std::string>{"Uploading batch 1/1 (1 documents)"}));
    EXPECT_TRUE(
        logs.has(log::Level::Info, "Upload progress: Uploading batch 1/1 (1 documents) (1/1)"));
}

// A producer in another process appends to its file in reopen-append-close steps: the
// manual cycle leaves the growing file for a later cycle and takes the file beside it,
// which did not change; once the producer is done the whole file goes in one piece.
TEST_F(UploadCycleTest, AManualCycleNeverUploadsAFileThatGrewDuringTheSettle) {
    build();
    const fs::path growing = folders("Scans") / "growing.pdf";
    document(folders("Scans") / "still.pdf", 10s);
    write_file(growing, "part 0;");
    const fs::path done = machine.root() / "producer-done";
    std::string whole = "part 0;";
    for (int part = 1; part <= 12; ++part) {
        whole += "part " + std::to_string(part) + ";";
    }
    test::ChildProcess producer([&] {
        for (int part = 1; part <= 12; ++part) {
            std::this_thread::sleep_for(250ms);
            std::ofstream(growing, std::ios::app) << "part " << part << ";";
        }
        write_file(done, "");
        return 0;
    });

    const CycleReport first = cycle->run(manual_request());

    EXPECT_EQ(first.accepted, 1);
    EXPECT_EQ(test::files_below(standin.archive_dir()), (Files{"Scans/still.pdf"}));
    ASSERT_EQ(producer.wait(), 0);
    ASSERT_TRUE(fs::exists(done));
    EXPECT_EQ(cycle->run(manual_request()).accepted, 1);
    EXPECT_EQ(read_file(standin.archive_dir() / "Scans" / "growing.pdf"), whole);
}

// The archive accepts invoice.pdf and refuses its companion: the companion goes back
// alone under its own marker and is staged and sent alone at the next cycles, until it
// is quarantined with the backup record of its document, or accepted after a manual
// retry. It never lands in "Unsupported Files" as a companion without its document.
TEST_F(UploadCycleTest, ARefusedCompanionOfAnAcceptedDocumentIsRetriedWithItsOwnMarker) {
    standin.control({{"refuse", {{"invoice.pdf.dx_", "Companion not readable"}}}});
    build();
    document(folders("Scans") / "invoice.pdf");
    document(folders("Scans") / "invoice.pdf.dx_");
    const fs::path unsupported = base / "Unsupported Files";

    const CycleReport first = cycle->run({});
    EXPECT_EQ(first.accepted, 1);
    EXPECT_EQ(first.failed, 1);
    EXPECT_EQ(names_in(backup()), Files{"invoice.pdf"});
    EXPECT_EQ(test::files_below(folders("Scans")), Files{"retry1__invoice.pdf.dx_"});
    for (const auto* expected : {"retry2__invoice.pdf.dx_", "retry3__invoice.pdf.dx_"}) {
        SCOPED_TRACE(expected);
        const CycleReport again = cycle->run({});
        EXPECT_EQ(again.failed, 1);
        EXPECT_EQ(test::files_below(folders("Scans")), Files{expected});
        EXPECT_FALSE(fs::exists(unsupported));
    }
    EXPECT_EQ(cycle->run({}).failed, 1);
    EXPECT_TRUE(test::files_below(folders("Scans")).empty());
    EXPECT_FALSE(fs::exists(unsupported));
    std::optional<fs::path> record;
    for (const auto& file : test::files_below(quarantine())) {
        if (fs::path(file).filename() == "metadata.json") {
            record = quarantine() / file;
        }
    }
    ASSERT_TRUE(record.has_value());
    const auto quarantined = read_record(*record);
    ASSERT_TRUE(quarantined.has_value());
    EXPECT_EQ(quarantined->at("filename"), "invoice.pdf.dx_");
    EXPECT_EQ(quarantined->at("retry_count"), 3);
    EXPECT_EQ(quarantined->at("reason"), "Companion not readable");
    const fs::path document_record = quarantined->at("document_record").get<std::string>();
    EXPECT_EQ(document_record.filename(), "metadata.json");
    EXPECT_EQ(read_record(document_record)->at("filename"), "invoice.pdf");

    // Sent back by hand, it goes alone once more and is taken.
    standin.control({{"refuse", {{"invoice.pdf.dx_", nullptr}}}});
    EXPECT_EQ(cycle->retry_failed_uploads(), 0) << "a companion is no document";
    EXPECT_EQ(test::files_below(folders("Scans")), Files{"retry3__invoice.pdf.dx_"});
    fs::last_write_time(folders("Scans") / "retry3__invoice.pdf.dx_",
                        std::chrono::file_clock::from_sys(now.load() - 2min));
    const CycleReport last = cycle->run({});
    EXPECT_EQ(last.failed, 0);
    EXPECT_EQ(names_in(backup()), (Files{"invoice.pdf", "invoice.pdf.dx_"}));
    EXPECT_FALSE(fs::exists(unsupported));
    EXPECT_FALSE(fs::exists(base / "System" / "pending-companions.json"));
}

TEST_F(UploadCycleTest, RefusalsAreRequeuedAndCompanionsAreNotCountedAsDocuments) {
    standin.control({{"refuse", {{"d.pdf", "Unsupported document"}}}});
    build();
    for (const std::string name : {"a.pdf", "b.pdf", "c.pdf"}) {
        document(folders("Scans") / name);
        document(folders("Scans") / (name + ".dx_"));
    }
    document(folders("Scans") / "d.pdf");

    const CycleReport result = cycle->run({});

    EXPECT_EQ(result.accepted, 3);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(test::files_below(folders("Scans")), (Files{"retry1__d.pdf"}));
    EXPECT_EQ(names_in(backup()),
              (Files{"a.pdf", "a.pdf.dx_", "b.pdf", "b.pdf.dx_", "c.pdf", "c.pdf.dx_"}));
    EXPECT_TRUE(test::files_below(staging()).empty());
    const json metrics = json::parse(read_file(metrics_file()));
    EXPECT_EQ(metrics["success_last_cycle"], 3);
    EXPECT_EQ(metrics["failed_last_cycle"], 1);
    EXPECT_EQ(metrics["staged_last_cycle"], 7);
    const json day = json::parse(read_file(history_file())).begin().value();
    EXPECT_EQ(day["uploaded"], 3);
    EXPECT_EQ(day["failed"], 1);
}

TEST_F(UploadCycleTest, FourthFailureQuarantinesWithRetryCountThree) {
    standin.control({{"refuse", {{"a.pdf", "Unsupported document"}}}});
    build();
    document(out("Docs") / "a.pdf");

    Files seen;
    for (int round = 0; round < 4; ++round) {
        const Files before = test::files_below(out("Docs"));
        ASSERT_EQ(before.size(), 1u) << "cycle " << round;
        seen.push_back(before.front());
        const CycleReport result = cycle->run({});
        EXPECT_EQ(result.accepted, 0);
        EXPECT_EQ(result.failed, 1);
    }

    EXPECT_EQ(seen, (Files{"a.pdf", "retry1__a.pdf", "retry2__a.pdf", "retry3__a.pdf"}));
    EXPECT_TRUE(test::files_below(out("Docs")).empty());
    EXPECT_EQ(uploads().size(), 4u);
    EXPECT_EQ(names_in(quarantine()), (Files{"a.pdf"}));
    EXPECT_EQ(cycle->get_failed_files_count(), 1);
    for (const auto& file : test::files_below(quarantine())) {
        if (fs::path(file).filename() == "metadata.json") {
            const json record = json::parse(read_file(quarantine() / file));
            EXPECT_EQ(record["retry_count"], 3);
            EXPECT_EQ(record["reason"], "Unsupported document");
        }
    }
    EXPECT_EQ(json::parse(read_file(metrics_file()))["total_failed"], 4);

    EXPECT_EQ(cycle->retry_failed_uploads(), 1);
    EXPECT_EQ(test::files_below(out("Docs")), (Files{"retry3__a.pdf"}));
    EXPECT_EQ(cycle->get_failed_files_count(), 0);
}

TEST_F(UploadCycleTest, BackendFailuresMidCycleRequeueEveryUnacceptedFile) {
    struct Case {
        const char* name;
        json script;
        int accepted;
        std::vector<std::chrono::seconds> pauses;
    };
    const Case cases[] = {
        // Batch 1 gets 503 three times, batch 2 is aborted without a request.
        {"503 three times", json::array({503, 503, 503}), 0, {1s, 2s}},
        // Batch 1 is accepted; the 401 on batch 2 also fails batch 3.
        {"401 mid-cycle", json::array({200, 401}), 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh_base;
        base = fresh_base / "Brovik";
        config->set("DIRECTORIES", "base_dir", base.string());
        config->set("AUTH", "batch_size", "1");
        pauses.clear();
        standin.control({{"script", {{"upload", c.script}}}});
        build();
        for (const std::string name : {"a.pdf", "b.pdf", "c.pdf"}) {
            document(folders("Scans") / name);
        }

        const CycleReport result = cycle->run({});

        EXPECT_EQ(result.accepted, c.accepted);
        EXPECT_EQ(result.failed, 3 - c.accepted);
        EXPECT_EQ(pauses, c.pauses);
        const Files requeued = test::files_below(folders("Scans"));
        EXPECT_EQ(requeued.size(), static_cast<std::size_t>(3 - c.accepted));
        for (const auto& name : requeued) {
            EXPECT_TRUE(name.starts_with("retry1__")) << name;
        }
        EXPECT_EQ(names_in(backup()).size(), static_cast<std::size_t>(c.accepted));
        EXPECT_TRUE(test::files_below(staging()).empty());
        cycle.reset();
    }
}

TEST_F(UploadCycleTest, CycleThatCannotUploadMovesNothing) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool manual;
        log::Level level;
        const char* log_line;
        const char* console_line;
        bool cancelled = false;
    };
    const Case cases[] = {
        {"no auth app",
         [&] { cycle = std::make_unique<UploadCycle>(*config, *uploader, TokenCheck{}, clock); },
         true, log::Level::Warning, "Auth app not available for pre-upload check", ""},
        {"validation raises",
         [&] {
             cycle = std::make_unique<UploadCycle>(
                 *config, *uploader, []() -> Validation { throw OSError("socket closed"); }, clock);
         },
         true, log::Level::Error, "Network error during pre-upload check: socket closed",
         "Upload blocked - network error\n"},
        {"backend unreachable",
         [&] { config->set("SETTINGS", "upload_url", "https://127.0.0.1:1/uploadservicetest"); },
         true, log::Level::Warning, "Upload cycle aborted - server unreachable or network error",
         "Upload blocked - server unreachable or network issue\n"},
        {"no token", [&] { config->set("AUTH", "oauth_token", ""); }, true, log::Level::Info,
         "Upload cycle skipped - no OAuth token present",
         "Upload skipped - authentication required\n"},
        {"token refused, manual", [&] { config->set("AUTH", "oauth_token", "unknown-token"); },
         true, log::Level::Warning, "Upload cycle aborted - token invalid server-side",
         "Token invalid - reauthentication required\n"},
        {"token refused, timed", [&] { config->set("AUTH", "oauth_token", "unknown-token"); },
         false, log::Level::Warning, "Upload cycle aborted - token invalid server-side",
         "Token invalid - skipping scheduled upload\n"},
        // A stop that comes while the token is checked: staging would only fail them all.
        {"cancelled before staging", [] {}, true, log::Level::Info,
         "Upload cycle cancelled before staging", "", true},
    };
    CancelEvent set_cancel;
    set_cancel.set();
    const fs::path file = document(folders("Scans") / "a.pdf");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->set("SETTINGS", "upload_url", standin.base_url());
        config->set("AUTH", "oauth_token", TOKEN);
        build();
        c.arrange();
        LogCapture logs;

        testing::internal::CaptureStdout();
        const CycleReport result =
            cycle->run({c.manual, {}, std::nullopt, c.cancelled ? &set_cancel : nullptr});
        const std::string console = testing::internal::GetCapturedStdout();

        EXPECT_EQ(result.accepted, 0);
        EXPECT_EQ(result.failed, 0);
        EXPECT_TRUE(logs.has(c.level, c.log_line));
        EXPECT_EQ(console, c.console_line);
        EXPECT_EQ(test::files_below(folders("Scans")), (Files{"a.pdf"}));
        EXPECT_TRUE(test::files_below(staging()).empty());
        EXPECT_EQ(upload_requests(), 0);
        cycle.reset();
    }
}

TEST_F(UploadCycleTest, DamagedStatisticsAndHistoryNeverLoseTheCycleDocuments) {
    standin.control({{"refuse", {{"bad.pdf", "Unsupported document"}}}});
    build();
    LogCapture logs;
    write_file(metrics_file(), "{\"total_uploaded\": ");
    write_file(history_file(), "not json at all");
    document(folders("Scans") / "good.pdf");
    document(folders("Scans") / "bad.pdf");

    const CycleReport result = cycle->run({});

    EXPECT_EQ(result.accepted, 1);
    EXPECT_EQ(result.failed, 1);
    EXPECT_EQ(names_in(backup()), (Files{"good.pdf"}));
    EXPECT_EQ(test::files_below(folders("Scans")), (Files{"retry1__bad.pdf"}));
    EXPECT_TRUE(test::files_below(staging()).empty());
    EXPECT_EQ(read_file(metrics_file()), "{\"total_uploaded\": ");
    EXPECT_EQ(read_file(history_file()), "not json at all");
    EXPECT_TRUE(logs.has(log::Level::Warning,
                         "Daily upload history could not be recorded (JSONDecodeError)."));
    EXPECT_TRUE(logs.has_prefix(log::Level::Debug, "Metrics update failed: "));
    EXPECT_TRUE(logs.has(log::Level::Info, "Backup cleanup complete. Removed 0 old folders."));
}

TEST_F(UploadCycleTest, FilesStrandedByAKilledCycleAreRecoveredAndUploaded) {
    build();
    document(folders("Scans") / "a.pdf");
    document(folders("Scans") / "b.pdf");
    // The upload answer never comes before the cycle is killed.
    standin.control({{"delay_ms", {{"upload", 30000}}}});
    cycle.reset();
    {
        test::ChildProcess child([&] {
            UploadCycle doomed(*config, *uploader, check_token(), clock);
            doomed.run(manual_request());
            return 0;
        });
        ASSERT_TRUE(test::wait_until([&] { return names_in(staging()).size() == 2; }));
        ASSERT_TRUE(test::wait_until([&] { return upload_requests() > 0; }));
        child.kill_hard();
        EXPECT_EQ(child.wait(), -9);
    }
    EXPECT_EQ(names_in(staging()), (Files{"a.pdf", "b.pdf"}));
    EXPECT_TRUE(test::files_below(folders("Scans")).empty());

    standin.control({{"delay_ms", {{"upload", 0}}}});
    LogCapture logs;
    build();  // the restarted engine
    const CycleReport result = cycle->run({});

    EXPECT_TRUE(
        logs.has(log::Level::Info, "Orphan Recovery: Found 2 stranded files in Temp directory"));
    EXPECT_EQ(result.accepted, 2);
    EXPECT_EQ(result.failed, 0);
    EXPECT_EQ(names_in(backup()), (Files{"a.pdf", "b.pdf"}));
    EXPECT_TRUE(test::files_below(staging()).empty());
    EXPECT_TRUE(test::files_below(folders("Scans")).empty());
}

// A backup folder that cannot take the file: the archive has it, so it stays in
// staging marked as accepted and only its backup is tried again, never its upload.
TEST_F(UploadCycleTest, AnAcceptedDocumentWhoseBackupFailsIsNeverSentAgain) {
    build();
    document(folders("Scans") / "a.pdf");
    const std::string today =
        fmt::format("{:%Y-%m-%d}", fmt::localtime(system_clock::to_time_t(now.load())));
    write_file(backup() / today / "Scans", "a file where the category folder belongs");

    const CycleReport first = cycle->run({});

    EXPECT_EQ(first.accepted, 1);
    EXPECT_EQ(names_in(staging()), Files{"a.pdf"});
    const auto& problems = first.problems;
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_TRUE(problems[0].starts_with("The backup of a.pdf failed (")) << problems[0];

    const std::size_t problems_again =
        cycle->run({}).problems.size() + cycle->run({}).problems.size();

    EXPECT_EQ(upload_requests(), 1);
    EXPECT_EQ(names_in(staging()), Files{"a.pdf"});
    EXPECT_TRUE(test::files_below(folders("Scans"), test::Links::List).empty())
        << "requeued as failed";
    EXPECT_TRUE(test::files_below(quarantine(), test::Links::List).empty());
    EXPECT_EQ(problems_again, 2u);

    fs::remove(backup() / today / "Scans");
    cycle->run({});

    EXPECT_EQ(upload_requests(), 1);
    EXPECT_TRUE(test::files_below(staging(), test::Links::List).empty());
    EXPECT_EQ(names_in(backup()), Files{"a.pdf"});
}

class UploadCycleFoldersTest : public CycleTestBase {
  protected:
    std::vector<std::string> watched() {
        build();
        std::vector<std::string> paths;
        for (const auto& folder : cycle->upload_directories()) {
            paths.push_back(folder.lexically_relative(machine.root()).generic_string());
        }
        return paths;
    }
    // The FTPS part of the list, in order; the catalogue part as a set.
    static std::vector<std::string> ftps_part(const std::vector<std::string>& paths) {
        std::vector<std::string> part;
        for (const auto& path : paths) {
            if (path.find("/Upload Folders/") == std::string::npos) {
                part.push_back(path);
            }
        }
        return part;
    }
    static std::set<std::string> catalogue_part(const std::vector<std::string>& paths) {
        const auto first = std::find_if(paths.begin(), paths.end(), [](const std::string& path) {
            return path.find("/Upload Folders/") != std::string::npos;
        });
        // Every catalogue folder comes after every FTPS folder.
        EXPECT_TRUE(std::all_of(first, paths.end(), [](const std::string& path) {
            return path.find("/Upload Folders/") != std::string::npos;
        }));
        return {first, paths.end()};
    }
};

std::set<std::string> catalogue_tops(const std::string& root) {
    std::set<std::string> tops;
    for (const auto name : FALLBACK_FOLDERS) {
        if (name.find('/') == std::string_view::npos) {
            tops.insert(root + "/Upload Folders/" + std::string(name));
        }
    }
    return tops;
}

TEST_F(UploadCycleFoldersTest, SourceDirsComeFirstThenRealSubfoldersOfOutThenTheCatalogue) {
    config->set("DIRECTORIES", "source_dirs", " Inbox , Scans,,");
    fs::create_directories(out("Extra"));
    fs::create_directories(out("Scans"));
    fs::create_directories(out(".archive"));
    fs::create_directories(machine.root() / "elsewhere");
    fs::create_directory_symlink(machine.root() / "elsewhere", out("Linked"));
    fs::create_directories(folders(".archive"));
    fs::create_directory_symlink(machine.root() / "elsewhere", folders("Linked"));

    const auto paths = watched();

    EXPECT_EQ(ftps_part(paths),
              (std::vector<std::string>{"Brovik/FTPS/Out/Inbox", "Brovik/FTPS/Out/Scans",
                                        "Brovik/FTPS/Out/Extra"}));
    EXPECT_EQ(catalogue_part(paths), catalogue_tops("Brovik"));
    EXPECT_TRUE(fs::is_directory(out("Inbox")));
    EXPECT_TRUE(fs::is_directory(folders("Integrations") / "Stratech"));
}

TEST_F(UploadCycleFoldersTest, EmptySourceDirsAndEmptyOutWatchDocs) {
    config->set("DIRECTORIES", "source_dirs", "");
    const auto paths = watched();
    EXPECT_EQ(ftps_part(paths), (std::vector<std::string>{"Brovik/FTPS/Out/Docs"}));
    EXPECT_TRUE(fs::is_directory(out("Docs")));
}

TEST_F(UploadCycleFoldersTest, BasePathNamedFtpsWatchesItsOutAndTheParentsCatalogue) {
    for (const std::string name : {"FTPS", "ftps"}) {
        SCOPED_TRACE(name);
        test::TempDir root;
        config->set("DIRECTORIES", "base_dir", (root / "Data" / name).string());
        config->set("DIRECTORIES", "source_dirs", "Docs");
        build();
        std::vector<std::string> paths;
        for (const auto& folder : cycle->upload_directories()) {
            paths.push_back(folder.lexically_relative(root.path()).generic_string());
        }
        EXPECT_EQ(ftps_part(paths), (std::vector<std::string>{"Data/" + name + "/Out/Docs"}));
        EXPECT_EQ(catalogue_part(paths), catalogue_tops("Data"));
        EXPECT_FALSE(fs::exists(root / "Data" / name / "FTPS"));
        cycle.reset();
    }
}

TEST_F(UploadCycleFoldersTest, StatusCountsReadyDocumentsOnly) {
    build();
    document(folders("Scans") / "ready.pdf");
    document(folders("Scans") / "ready.pdf.dx_");
    document(folders("Scans") / "fresh.pdf", 10s);
    const json status = cycle->get_status();
    EXPECT_EQ(status["pending_files"], 1);
    EXPECT_EQ(status["file_list"], json::array());
    EXPECT_EQ(status["directories"].size(), cycle->upload_directories().size());
}

// Where a document lies once a cycle is over: every one in exactly one of these.
enum class Place { Source, Staging, Backup, Quarantine, Unsupported };

std::ostream& operator<<(std::ostream& out, Place place) {
    constexpr const char* names[] = {"source", "staging", "backup", "quarantine", "unsupported"};
    return out << names[static_cast<int>(place)];
}

class UploadCycleOutcomeTest : public UploadCycleTest {
  protected:
    const Files documents{"a.pdf", "b.pdf", "c.pdf"};

    void SetUp() override {
        UploadCycleTest::SetUp();
        // One document a batch, so that a cycle can end between and inside batches.
        config->set("AUTH", "batch_size", "1");
    }

    // Each place a file of that name (its retry marker aside) lies in, once per copy.
    std::vector<Place> places_of(const std::string& name) const {
        const std::pair<Place, fs::path> roots[] = {
            {Place::Source, base / "Upload Folders"},
            {Place::Staging, staging()},
            {Place::Backup, backup()},
            {Place::Quarantine, quarantine()},
            {Place::Unsupported, base / "Unsupported Files"},
        };
        std::vector<Place> found;
        for (const auto& [place, root] : roots) {
            for (const auto& file : names_in(root)) {
                if (clean_retry_marker(file) == name) {
                    found.push_back(place);
                }
            }
        }
        return found;
    }

    // How often the archive took the document.
    int archived(const std::string& name) {
        int copies = 0;
        for (const auto& upload : uploads()) {
            copies += upload["name"] == name && upload["success"] == true ? 1 : 0;
        }
        return copies;
    }
};

// Every document of a cycle ends up in exactly one place whatever the backend does, a
// cancel in the middle of a batch, or a crash once the archive's answer is marked in
// staging; an accepted one is in the archive once and never sent again.
TEST_F(UploadCycleOutcomeTest, EveryDocumentEndsInExactlyOnePlace) {
    struct Case {
        const char* name;
        json backend;
        // Runs the cycle (or the cycles) as the case asks.
        std::function<void()> run;
        // Of a.pdf, b.pdf and c.pdf, sent in that order, one a batch.
        std::vector<Place> places;
        // Upload requests, when the case fixes them.
        std::optional<int> requests;
    };
    const auto one_cycle = [this] { cycle->run({}); };
    const Case cases[] = {
        {"accepted", json::object(), one_cycle, {Place::Backup, Place::Backup, Place::Backup}, 3},
        {"refused",
         {{"refuse", {{"b.pdf", "Unsupported document"}}}},
         one_cycle,
         {Place::Backup, Place::Source, Place::Backup},
         3},
        {"network error",
         {{"script", {{"upload", json::array({200, "drop", "drop", "drop", "drop", "drop"})}}}},
         one_cycle,
         {Place::Backup, Place::Source, Place::Source},
         std::nullopt},
        // c.pdf, the last batch, is too large to be sent whole while the archive takes it
        // slowly: the cancel gives it up, and it goes back unsent.
        {"cancel mid-batch",
         json::object(),
         [this] {
             write_file(folders("Scans") / "c.pdf", std::string(std::size_t{8} << 20, 'c'));
             fs::last_write_time(folders("Scans") / "c.pdf",
                                 std::chrono::file_clock::from_sys(now.load() - 2min));
             CancelEvent cancel;
             UploadCycle slowed(*config, *uploader, check_token(), clock, [&](CycleStep step) {
                 if (step == CycleStep::MarkedAccepted) {
                     standin.control({{"receive_delay_ms", {{"upload", 50}}}});
                 }
             });
             // Set once the last batch's request is under way; the archive, busy
             // taking it slowly, answers no question meanwhile.
             std::jthread canceller;
             const ProgressCallback progress = [&](const std::string&, int batch, int) {
                 if (batch == 3) {
                     canceller = std::jthread([&] {
                         std::this_thread::sleep_for(300ms);
                         cancel.set();
                     });
                 }
             };
             slowed.run({false, progress, std::nullopt, &cancel});
         },
         {Place::Backup, Place::Backup, Place::Source},
         3},
        {"crash after marking accepted",
         json::object(),
         [this] {
             test::ChildProcess doomed([&] {
                 UploadCycle crashing(*config, *uploader, check_token(), clock, [](CycleStep step) {
                     if (step == CycleStep::MarkedAccepted) {
                         test::signal_this_process(test::Signal::Kill);
                     }
                 });
                 crashing.run({});
                 return 0;
             });
             ASSERT_EQ(doomed.wait(), -SIGKILL);
             EXPECT_EQ(places_of("a.pdf"), std::vector<Place>{Place::Staging});
             build();  // the restarted engine
             cycle->run({});
         },
         {Place::Backup, Place::Backup, Place::Backup},
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir fresh_base;
        base = fresh_base / "Brovik";
        config->set("DIRECTORIES", "base_dir", base.string());
        standin.control({{"reset_counters", true},
                         {"refuse", {{"b.pdf", nullptr}}},
                         {"script", {{"upload", json::array()}}},
                         {"receive_delay_ms", {{"upload", 0}}}});
        standin.control(c.backend);
        build();
        for (const auto& name : documents) {
            document(folders("Scans") / name);
        }

        c.run();

        for (std::size_t i = 0; i < documents.size(); ++i) {
            EXPECT_EQ(places_of(documents[i]), std::vector<Place>{c.places[i]}) << documents[i];
            EXPECT_EQ(archived(documents[i]), c.places[i] == Place::Backup ? 1 : 0) << documents[i];
        }
        if (c.requests) {
            EXPECT_EQ(upload_requests(), *c.requests);
        }
        cycle.reset();
    }
}

}  // namespace
}  // namespace tarvel::core
