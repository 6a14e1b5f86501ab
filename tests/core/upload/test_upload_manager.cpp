/*
 * Runs batch and single-file uploads against an HTTPS standin and checks what arrives there, which
 * verdict the files get and what is logged. The fixture writes files into the staging folder,
 * hands their paths to an uploader and compares the result with the standin's own record of the
 * requests. Settings, standin and certificate variables are shared state: restarting the standin
 * also renews the upload URL and the certificate file. Uploaders made by the fixture's helper
 * record their retry pauses instead of sleeping. Tests that count requests over a table of cases
 * restart the standin for each case, so that the counts and the script start afresh.
 */
#include "common/text.hpp"
#include "core/upload/upload_manager.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "core/upload/file_processor.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using test::LogCapture;
using test::read_file;
using test::ScopedEnv;
using test::Standin;
using test::write_file;

// Goes both to the standin when it starts and into the settings, so the two sides agree unless a
// test changes one of them.
constexpr const char* TOKEN = "upload-test-token";
// 25 * 1024 * 1024 bytes. A file of exactly this size is still accepted, and one byte more is
// rejected.
constexpr std::uintmax_t LIMIT = 26214400;

// A file's outcome: none when accepted, else its reason. A reason written with a
// trailing "*" in the tables matches any reason that begins with the text before it.
using Outcome = std::optional<std::string>;

// When either side is empty, the two match only if both are, which also keeps the code below from
// reading an empty optional. The star counts in the expected value alone: "Network error: *"
// matches any reason that begins with "Network error: ", while a star in the actual reason is
// plain text.
bool matches(const Outcome& got, const Outcome& expected) {
    if (!got || !expected) {
        return got == expected;
    }
    if (expected->ends_with('*')) {
        return got->starts_with(expected->substr(0, expected->size() - 1));
    }
    return *got == *expected;
}

std::string shown(const Outcome& outcome) {
    return outcome ? "failed \"" + *outcome + "\"" : "accepted";
}

// Fixture with a machine folder, settings and a standin of its own for each test. Paths are staged
// with stage(), uploaded through make_uploader(), and checked with expect_outcomes() for the
// verdicts and received() for what the other side saw.
class UploadManagerTest : public ::testing::Test {
  protected:
    // The settings take their folder from machine_, so that member has to be declared first. The
    // body may call restart_standin() because all members exist by then, and that call fills in
    // the upload URL which the lines below leave out.
    UploadManagerTest() : settings_({}, nullptr, machine_.data_root()) {
        restart_standin();
        // Development mode accepts a server whose certificate nothing vouches for. With it off,
        // uploads really depend on the certificate file that restart_standin() sets.
        settings_.is_dev_mode = false;
        settings_.set("AUTH", "oauth_token", TOKEN);
        settings_.set("DIRECTORIES", "base_dir", base_dir().string());
        settings_.set("DIRECTORIES", "temp_dir_name", "Temp");
    }

    fs::path base_dir() const { return machine_.root() / "upload-root"; }
    // Reads the folder name from the settings at every call, so a test that changes temp_dir_name
    // also moves the place where stage() writes.
    fs::path staging() const {
        return base_dir() / "System" / settings_.get("DIRECTORIES", "temp_dir_name");
    }

    // The default content is 7 bytes long, which is the size 7 in many of the expected parts
    // below. A "/" in the relative path makes subfolders, and these become the folder field of the
    // upload.
    fs::path stage(const std::string& relative, const std::string& content = "content") {
        const fs::path path = staging() / relative;
        write_file(path, content);
        return path;
    }
    // Sparse: the size is real, the disk blocks are not.
    fs::path stage_sized(const std::string& relative, std::uintmax_t size) {
        const fs::path path = stage(relative, "");
        fs::resize_file(path, size);
        return path;
    }

    UploadManager make_uploader() {
        // The callback takes the place of the real wait, so a test with two retries finishes at
        // once and can still compare the pauses, for example 1 and 2 seconds. It captures the
        // fixture, which therefore has to outlive the uploader.
        return UploadManager(
            settings_, [this](std::chrono::seconds pause) { pauses_.push_back(pause.count()); });
    }

    // A backend on a port of its own: no connection to it is kept open yet. libcurl
    // silently sends a request again when a kept-alive connection closes without an
    // answer, so a dropped request only shows as a network error on a fresh connection.
    void restart_standin() {
        // The old certificate setting ends before the next standin starts, and the new one can
        // only follow it, since its path comes from the new standin. The assignment builds the new
        // standin before it destroys the old one, so both exist for a moment.
        cert_file_.reset();
        standin_ = std::make_unique<Standin>(std::vector<std::string>{"--token", TOKEN});
        cert_file_.emplace("SSL_CERT_FILE", standin_->ca_file().string());
        settings_.set("SETTINGS", "upload_url", standin_->base_url());
    }
    // The reference is good until the next restart_standin(), which destroys the object behind it.
    // Fetch it again after a restart.
    Standin& standin() { return *standin_; }

    // Sends a control request with nothing in it and uses the answer as the record of uploads,
    // request counts and last headers. Each call asks the standin again, so the helpers below see
    // the state at the time of the call.
    json record() { return standin_->control(json::object()); }
    json uploads() { return record()["uploads"]; }
    int upload_requests() { return record()["requests"]["upload"].get<int>(); }
    void control(const json& request) { standin_->control(request); }

    // The outcome of every given path; a path in both lists or in neither fails the test.
    static std::map<fs::path, Outcome> outcomes(const std::vector<fs::path>& given,
                                                const BatchUploadResult& result) {
        // Two checks work together here. With a and b given and a reported twice, the total of 2
        // looks right, but a is seen twice and b not at all. A path that was never given raises
        // the total instead. The given paths must differ from each other, as a repeated one could
        // not pass both checks.
        std::map<fs::path, Outcome> found;
        std::map<fs::path, int> seen;
        for (const auto& path : result.accepted) {
            found[path] = std::nullopt;
            ++seen[path];
        }
        for (const auto& [path, reason] : result.failed) {
            found[path] = reason;
            ++seen[path];
        }
        // Not an ASSERT, because GoogleTest's fatal assertions need a function that returns void,
        // and this one returns the map.
        EXPECT_EQ(result.accepted.size() + result.failed.size(), given.size());
        for (const auto& path : given) {
            EXPECT_EQ(seen[path], 1) << path;
        }
        return found;
    }

    static void expect_outcomes(const std::vector<fs::path>& files,
                                const std::vector<Outcome>& expected,
                                const BatchUploadResult& result, const std::string& label = {}) {
        const auto found = outcomes(files, result);
        // Stops here on a wrong table, before expected[i] could be read past its end. It leaves
        // only this helper, and the calling test goes on.
        ASSERT_EQ(files.size(), expected.size());
        for (std::size_t i = 0; i < files.size(); ++i) {
            const auto it = found.find(files[i]);
            // A path without a verdict gets a text of its own. An empty outcome would read as
            // accepted and hide the loss.
            const Outcome got = it == found.end() ? Outcome("<missing>") : it->second;
            EXPECT_TRUE(matches(got, expected[i]))
                << label << ": " << files[i].filename() << " " << shown(got) << ", expected "
                << shown(expected[i]);
        }
    }

    // name, index, folder and size of every file part the standin received, in order.
    std::vector<std::string> received() {
        // The index counts the parts within one request, so a part with #0 marks the start of a
        // new batch. For instance "b.pdf#1 Scans 100" is the second part of its request, from the
        // folder Scans, with 100 bytes.
        std::vector<std::string> parts;
        for (const auto& upload : uploads()) {
            parts.push_back(fmt::format(
                "{}#{} {} {}", upload["name"].get<std::string>(), upload["index"].get<int>(),
                upload["folder"].get<std::string>(), upload["size"].get<std::uintmax_t>()));
        }
        return parts;
    }

    // The order of these members matters: settings_ is built from machine_, and in the reverse
    // order of destruction the standin and its certificate setting go before the settings and the
    // machine's folders.
    test::IsolatedMachine machine_;
    // Kept unset for the whole test, so that trust in the standin's certificate rests on
    // SSL_CERT_FILE, which the tests switch on and off.
    ScopedEnv cert_dir_{"SSL_CERT_DIR", std::nullopt};
    ConfigFact settings_;
    std::unique_ptr<Standin> standin_;
    // Optional because it cannot exist before the first standin does, and because each restart
    // replaces it.
    std::optional<ScopedEnv> cert_file_;
    // Seconds asked for by any uploader from make_uploader(), in order. The list grows over a
    // whole test, so a loop that compares it per case has to clear it first.
    std::vector<long> pauses_;
};

TEST_F(UploadManagerTest, BatchArrivesIntactInFolderOrderWithItsFieldsAndHeaders) {
    // The first folder below staging picks the type: d.pdf in Scans/2024 becomes an Invoice as
    // well, while Mail has no entry and falls back to the default type, ToBrovik.
    settings_.set("DIRECTORIES", "type_mapping", "Scans=Invoice");
    const std::vector<fs::path> files{stage("Scans/B.pdf", "bravo"), stage("Scans/a.pdf", "alpha"),
                                      stage("Scans/2024-e.pdf", "echo"),
                                      stage("Scans/2024/retry2__d.pdf", "delta"),
                                      stage("Mail/c.txt", "charlie")};
    std::vector<std::string> progress;
    LogCapture log;
    UploadManager uploader = make_uploader();

    const auto result =
        uploader.upload_files_batch(files, [&](const std::string& message, int current, int total) {
            progress.push_back(fmt::format("{} [{}/{}]", message, current, total));
        });

    expect_outcomes(files, {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
                    result);
    // Folder by folder and without letter case: a.pdf before B.pdf, 2024 before both, and
    // the folder 2024 before the file 2024-e.pdf that its name begins.
    const std::vector<std::string> expected_order{"c.txt#0 Mail 7", "d.pdf#1 Scans/2024 5",
                                                  "2024-e.pdf#2 Scans 4", "a.pdf#3 Scans 5",
                                                  "B.pdf#4 Scans 5"};
    EXPECT_EQ(received(), expected_order);
    std::vector<std::string> types;
    for (const auto& upload : uploads()) {
        types.push_back(upload["type"].get<std::string>());
        EXPECT_EQ(upload["content_type"], "application/octet-stream");
    }
    EXPECT_EQ(types,
              (std::vector<std::string>{"ToBrovik", "Invoice", "Invoice", "Invoice", "Invoice"}));
    EXPECT_EQ(read_file(standin().archive_dir() / "Scans" / "2024" / "d.pdf"), "delta");
    EXPECT_EQ(read_file(standin().archive_dir() / "Scans" / "a.pdf"), "alpha");
    EXPECT_EQ(read_file(standin().archive_dir() / "Scans" / "B.pdf"), "bravo");
    EXPECT_EQ(read_file(standin().archive_dir() / "Mail" / "c.txt"), "charlie");

    const json headers = record()["last_headers"]["upload"];
    std::map<std::string, std::string> lower_headers;
    for (const auto& [name, value] : headers.items()) {
        // HTTP header names have no fixed letter case, so they are lowered before the lookups. A
        // lookup under another spelling would add an empty entry to the map and fail the
        // comparison.
        lower_headers[lower_ascii(name)] = value.get<std::string>();
    }
    EXPECT_EQ(lower_headers["bv-from-app"], "Brovik Tarvel");
    EXPECT_EQ(lower_headers["bv-from-device-id"].size(), 64u);
    // The record hides the token itself, so this proves the Bearer scheme and not the value.
    EXPECT_EQ(lower_headers["authorization"], "Bearer <redacted>");

    EXPECT_EQ(progress, (std::vector<std::string>{"Uploading batch 1/1 (5 documents) [1/1]"}));
    EXPECT_TRUE(log.has(log::Level::Info, "Batch 1 processed: 5 individual results"));
    EXPECT_TRUE(log.has(log::Level::Info, "Batch upload total - Success: 5, Failed: 0"));
    EXPECT_TRUE(pauses_.empty());
}

// The mapping is cut at the commas into four pieces. "broken" has no equals sign and is dropped,
// "Mail=Letter=X" is cut at its first equals sign and gives the type "Letter=X", and the second
// Scans piece replaces Invoice with Late. The folder "scans" differs in case, finds no entry and
// gets the default, Generic.
TEST_F(UploadManagerTest, TypeMappingIsTrimmedExactAndTheLaterPieceWins) {
    settings_.set("SETTINGS", "type_default", "Generic");
    settings_.set("DIRECTORIES", "type_mapping",
                  " Scans = Invoice ,broken, Mail=Letter=X,Scans=Late");
    const std::vector<fs::path> files{stage("Mail/a.pdf"), stage("Other/b.pdf"),
                                      stage("Scans/c.pdf"), stage("scans/d.pdf")};
    make_uploader().upload_files_batch(files);

    std::map<std::string, std::string> types;
    for (const auto& upload : uploads()) {
        types[upload["name"].get<std::string>()] = upload["type"].get<std::string>();
    }
    const std::map<std::string, std::string> expected{
        {"a.pdf", "Letter=X"}, {"b.pdf", "Generic"}, {"c.pdf", "Late"}, {"d.pdf", "Generic"}};
    EXPECT_EQ(types, expected);
}

TEST_F(UploadManagerTest, StagingFolderIsReadAtEveryCallAndOutsideFilesUseTheirParent) {
    UploadManager uploader = make_uploader();
    // Changed after the uploader was made, and stage() follows the same setting. If the uploader
    // had kept the old name, x.pdf would count as a file outside staging and lose the "Scans/2024"
    // part of its folder.
    settings_.set("DIRECTORIES", "temp_dir_name", "Later");
    const fs::path inside = stage("Scans/2024/05/x.pdf");
    const fs::path direct = stage("y.pdf");
    const fs::path outside = machine_.root() / "elsewhere" / "Loose" / "z.pdf";
    write_file(outside, "z");

    const std::vector<fs::path> files{inside, direct, outside};
    expect_outcomes(files, {std::nullopt, std::nullopt, std::nullopt},
                    uploader.upload_files_batch(files));
    std::map<std::string, std::string> folders;
    for (const auto& upload : uploads()) {
        folders[upload["name"].get<std::string>()] = upload["folder"].get<std::string>();
    }
    // A file directly in staging has no folder below it, so it takes the name of the staging
    // folder, Later.
    const std::map<std::string, std::string> expected{
        {"x.pdf", "Scans/2024/05"}, {"y.pdf", "Later"}, {"z.pdf", "Loose"}};
    EXPECT_EQ(folders, expected);
}

TEST_F(UploadManagerTest, RefusedFilesFailWithTheBackendsReasonOthersAreAccepted) {
    // The second refusal comes with an empty reason, for which the uploader puts its own text,
    // "Server rejected file". All three files share one request, and a refusal inside a 200 answer
    // does not cause a retry.
    control({{"refuse", {{"bad.pdf", "Unsupported document"}, {"quiet.pdf", ""}}}});
    const std::vector<fs::path> files{stage("Scans/bad.pdf"), stage("Scans/good.pdf"),
                                      stage("Scans/quiet.pdf")};
    const auto result = make_uploader().upload_files_batch(files);

    expect_outcomes(files, {"Unsupported document", std::nullopt, "Server rejected file"}, result);
    EXPECT_TRUE(fs::exists(standin().archive_dir() / "Scans" / "good.pdf"));
    EXPECT_FALSE(fs::exists(standin().archive_dir() / "Scans" / "bad.pdf"));
    EXPECT_EQ(upload_requests(), 1);
}

// One document per batch, so each scripted answer meets one batch.
TEST_F(UploadManagerTest, StatusesAndNetworkErrorsFollowTheRetryAndAbortRules) {
    // One row is one upload call. The length of expected sets how many files, and so how many
    // batches, are sent.
    struct Case {
        std::string label;
        // Answers for the upload requests, taken in order. Once they are used up the standin
        // accepts as usual: with "drop" alone, request 1 is dropped, request 2 repeats batch 1
        // with success, and request 3 carries batch 2.
        json script;
        std::vector<Outcome> expected;
        std::vector<long> pauses;
        int requests;
        std::string log_line;
    };
    // The rows fall into four groups. 401 and 403 stop everything at once, and the unsent files
    // get the same reason. 503, lost connections and unreadable 200 answers are tried three times,
    // with pauses of 1 and 2 seconds, and then abort the rest. 429 and 201 are also tried three
    // times, but the next batch still goes out, which makes 3 + 1 = 4 requests. 400 fails its own
    // batch without a retry.
    const std::vector<Case> cases{
        {"401 on the second of three batches",
         {200, 401},
         {std::nullopt, "Auth error 401", "Auth error 401"},
         {},
         2,
         "Auth error 401 - aborting further uploads"},
        {"403",
         {403},
         {"Auth error 403", "Auth error 403"},
         {},
         1,
         "Auth error 403 - aborting further uploads"},
        {"503 three times",
         {503, 503, 503},
         {"Max retries reached (HTTP 503)", "Aborted due to server error 503"},
         {1, 2},
         3,
         "Persistent server error - aborting remaining batches"},
        {"429 three times",
         {429, 429, 429},
         {"Max retries reached (HTTP 429)", std::nullopt},
         {1, 2},
         4,
         "Batch 1 failed HTTP 429 attempt 3/3"},
        {"201 three times",
         {201, 201, 201},
         {"Max retries reached (HTTP 201)", std::nullopt},
         {1, 2},
         4,
         "Batch 1 failed HTTP 201 attempt 3/3"},
        {"503 once",
         {503, 200},
         {std::nullopt, std::nullopt},
         {1},
         3,
         "Batch 1 failed HTTP 503 attempt 1/3"},
        {"400 is not retried",
         {400},
         {"HTTP 400", std::nullopt},
         {},
         2,
         "Batch 1 failed HTTP 400 attempt 1/3"},
        {"dropped three times",
         {"drop", "drop", "drop"},
         {"Network error: *", "Aborted due to network error"},
         {1, 2},
         3,
         "Persistent network error - aborting remaining batches"},
        {"dropped once", {"drop"}, {std::nullopt, std::nullopt}, {1}, 3, ""},
        {"200 that is not a list three times",
         {{{"status", 200}, {"body", {{"ok", true}}}},
          {{"status", 200}, {"body", {{"ok", true}}}},
          {{"status", 200}, {"body", {{"ok", true}}}}},
         {"Unexpected answer from the archive server",
          "Aborted due to an unexpected answer from the archive server"},
         {1, 2},
         3,
         "Batch 1 200 OK but response not a list"},
        {"200 that is not JSON once",
         {{{"status", 200}, {"body", "<html>fine</html>"}}},
         {std::nullopt, std::nullopt},
         {1},
         3,
         "Batch 1 200 OK but response is not JSON"},
        {"200 with a truncated array three times",
         {{{"status", 200}, {"body", "[{\"success\": true"}},
          {{"status", 200}, {"body", "[{\"success\": true"}},
          {{"status", 200}, {"body", "[{\"success\": true"}}},
         {"Unexpected answer from the archive server",
          "Aborted due to an unexpected answer from the archive server"},
         {1, 2},
         3,
         "Persistent server error - aborting remaining batches"},
        {"array with a non-object entry",
         {{{"status", 200}, {"body", json::array({"yes"})}}},
         {"Server rejected file", std::nullopt},
         {},
         2,
         ""},
    };
    settings_.set("AUTH", "batch_size", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        restart_standin();
        control({{"script", {{"upload", c.script}}}});
        std::vector<fs::path> files;
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            // The pointer difference is the index of the row, so the third row stages
            // Scans/2/f0.pdf and so on, and no two rows share a file. It works only while c is a
            // reference into cases; a copy would have an unrelated address.
            files.push_back(stage(fmt::format("Scans/{}/f{}.pdf", &c - cases.data(), i)));
        }
        pauses_.clear();
        // A fresh capture for each row, because some rows expect the same line and must not pass
        // on one logged earlier.
        LogCapture log;

        expect_outcomes(files, c.expected, make_uploader().upload_files_batch(files), c.label);
        EXPECT_EQ(pauses_, c.pauses);
        EXPECT_EQ(upload_requests(), c.requests);
        if (!c.log_line.empty()) {
            // Either level will do, since the table holds lines of both kinds and does not say
            // which is which.
            EXPECT_TRUE(log.has(log::Level::Warning, c.log_line) ||
                        log.has(log::Level::Error, c.log_line))
                << c.log_line;
        }
    }
}

TEST_F(UploadManagerTest, ShortAnswerFailsTheFilesWithoutAnEntry) {
    // The standin's answer holds one entry for two files. Entries belong to files by position, so
    // a.pdf takes the first and b.pdf is left without one.
    control({{"answer_limit", 1}});
    const std::vector<fs::path> files{stage("Scans/a.pdf"), stage("Scans/b.pdf")};
    LogCapture log;
    const auto result = make_uploader().upload_files_batch(files);

    expect_outcomes(files, {std::nullopt, "Server response missing for this file"}, result);
    EXPECT_TRUE(log.has(log::Level::Warning,
                        "Batch 1 response contains fewer results than files sent (1/2)"));
    EXPECT_TRUE(log.has(log::Level::Info, "Batch upload total - Success: 1, Failed: 1"));
}

// Whatever a 200 answer holds, every file sent gets exactly one verdict; a body the
// parser cannot read, such as a number beyond the range of a double, is read like any
// other body that is not JSON.
TEST(BatchAnswer, EveryBodyGivesOneVerdictPerFileSent) {
    // The result has two layers. An empty outer optional means that the body could not be read as
    // JSON, while an empty entry inside the list means that this file was accepted.
    const auto verdicts = [](const std::string& body) {
        net::Response response;
        response.status = 200;
        response.body = body;
        return read_batch_answer(response, 1, 2);
    };
    EXPECT_EQ(verdicts("<html>"), std::nullopt);
    // A double ends near 1.8e308, so these bodies are well-formed JSON whose number cannot be
    // stored. The last one even has the right shape, an array of objects, and still counts as
    // unreadable as a whole.
    for (const char* body : {"1E400", "[1E400]", "[{\"success\": 1e999}]"}) {
        EXPECT_EQ(verdicts(body), verdicts("<html>")) << body;
    }
    EXPECT_EQ(verdicts(R"([{"success": true}, {"success": false, "error": "No"}])"),
              (std::vector<std::optional<std::string>>{std::nullopt, "No"}));
}

TEST_F(UploadManagerTest, CancelEventIsHonouredAtTheNextCheck) {
    struct Case {
        std::string label;
        json script;
        // When the event is set: at the progress call of batch 2, at the log line of the
        // second request's answer (batch 2 in flight), or when a request failed.
        std::string trigger;
        std::vector<Outcome> expected;
        int requests;
        std::vector<std::string> log_lines;
    };
    // Four batches of one file each. In the first row f0 is through, f1 is stopped just before its
    // request, and 2 batches remain to be skipped. In the second row the answer to f1 still
    // counts, so it is accepted. In the third row the very first request fails, so f0 is given
    // back and 3 batches remain.
    const std::vector<Case> cases{
        {"set before batch 2 is sent",
         json::array(),
         "progress",
         {std::nullopt, "Upload cancelled", "Upload cancelled", "Upload cancelled"},
         1,
         {"Upload cancelled before network call",
          "Upload cancelled - skipping remaining 2 batches"}},
        {"set while batch 2 is in flight",
         json::array(),
         "answer",
         {std::nullopt, std::nullopt, "Upload cancelled", "Upload cancelled"},
         2,
         {"Upload cancelled - skipping remaining 2 batches"}},
        {"set during a network failure",
         {"drop"},
         "failure",
         {"Upload cancelled", "Upload cancelled", "Upload cancelled", "Upload cancelled"},
         1,
         {"Upload cancelled during network retry",
          "Upload cancelled - skipping remaining 3 batches"}},
    };
    settings_.set("AUTH", "batch_size", "1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        restart_standin();
        control({{"script", {{"upload", c.script}}}});
        std::vector<fs::path> files;
        for (int i = 0; i < 4; ++i) {
            files.push_back(stage(fmt::format("Scans/{}/f{}.pdf", &c - cases.data(), i)));
        }
        // Declared before the log capture together with the counter, since the capture's callback
        // refers to both and they have to outlive it.
        CancelEvent cancel;
        int answers = 0;
        LogCapture log;
        log.on_record([&](const log::Record& record) {
            if (record.message.starts_with("HTTP POST")) {
                ++answers;
                if ((c.trigger == "answer" && answers == 2) ||
                    (c.trigger == "failure" && record.level == log::Level::Error)) {
                    cancel.set();
                }
            }
        });
        const auto progress = [&](const std::string&, int current, int) {
            if (c.trigger == "progress" && current == 2) {
                cancel.set();
            }
        };

        const auto result = make_uploader().upload_files_batch(files, progress, {}, &cancel);

        expect_outcomes(files, c.expected, result, c.label);
        EXPECT_EQ(upload_requests(), c.requests);
        for (const auto& line : c.log_lines) {
            EXPECT_TRUE(log.has(log::Level::Warning, line)) << line;
        }
        // A failed request would normally be followed by a pause of 1 second before the next
        // attempt. The empty list shows that the cancel is noticed before that pause. It is not
        // cleared between the rows because none may add to it.
        EXPECT_TRUE(pauses_.empty());
    }
}

// A cancel (the service stops) gives up a request still being sent at once, and the
// archive keeps nothing of it; the answer to one sent whole is waited for within the
// uploader's stop budget, so that files the archive already holds are not sent again.
TEST_F(UploadManagerTest, ACancelGivesUpTheRequestInFlightOnlyWhereTheArchiveCannotHoldIt) {
    struct Case {
        const char* label;
        json fault;
        std::chrono::seconds budget;
        Outcome expected;
        bool archived;
        const char* log_line;
    };
    // The rows differ in the moment of the cancel. The first hits a request that the standin is
    // still reading slowly. The second waits 2 seconds for an answer with a budget of 30, so the
    // file is accepted. The third would need 20 seconds with a budget of 1, so the file comes back
    // as cancelled.
    const std::vector<Case> cases{
        {"still being sent",
         {{"receive_delay_ms", {{"upload", 100}}}},
         std::chrono::seconds(60),
         std::string(UPLOAD_CANCELLED),
         false,
         "Upload cancelled: batch 1 was given up before it was sent whole"},
        {"sent whole, answered within the budget",
         {{"delay_ms", {{"upload", 2000}}}},
         std::chrono::seconds(30),
         std::nullopt,
         true,
         nullptr},
        {"sent whole, not answered within the budget",
         {{"delay_ms", {{"upload", 20000}}}},
         std::chrono::seconds(1),
         std::string(UPLOAD_CANCELLED),
         false,
         "Upload cancelled: no answer to batch 1 within 1 s of the stop; its files go back "
         "unsent, and the archive may hold them already"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        restart_standin();
        control(c.fault);
        // 8 << 20 is 8388608 bytes: well below the size limit, yet large enough for the slowed
        // request to be still on its way when the cancel comes.
        const fs::path file =
            stage(fmt::format("Scans/{}/a.pdf", &c - cases.data()), std::string(8 << 20, 'x'));
        CancelEvent cancel;
        // Atomic because the stopper thread polls it while the upload sets it.
        std::atomic<bool> sent = false;
        const bool answer_awaited = c.fault.contains("delay_ms");
        std::thread stopper([&] {
            // The cancel has to fall into the right phase. In each row the request must have
            // reached the standin, and where an answer is awaited it must also have been sent
            // whole. Without the second condition those rows could be cancelled while still
            // sending and would test the first row again.
            test::wait_until([&] { return upload_requests() > 0 && (sent || !answer_awaited); });
            cancel.set();
        });
        // Built by hand because make_uploader() does not pass a stop budget.
        UploadManager uploader(
            settings_, [](std::chrono::seconds) {}, c.budget);
        LogCapture log;
        const auto start = std::chrono::steady_clock::now();

        BatchEvents events;
        events.sent = [&] { sent = true; };
        const auto result = uploader.upload_files_batch({file}, {}, {}, &cancel, events);
        // Joined before the checks and before the locals it refers to go away. Destroying a thread
        // that is still joinable would end the program.
        stopper.join();

        expect_outcomes({file}, {c.expected}, result, c.label);
        // Shorter than the first row's budget of 60 seconds and the third row's delay of 20, so
        // neither can pass by sitting out its wait. The second row needs only its 2 seconds of
        // delay.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
        EXPECT_EQ(upload_requests(), 1) << "never sent again";
        EXPECT_EQ(sent, answer_awaited);
        if (c.log_line != nullptr) {
            EXPECT_TRUE(log.has(log::Level::Warning, c.log_line));
        }
        // The archive is not checked for the request that was sent whole but got no answer in
        // time. It may hold the file or not, just as the expected log line says.
        if (c.archived) {
            EXPECT_FALSE(test::files_below(standin().archive_dir()).empty());
        } else if (!answer_awaited) {
            EXPECT_TRUE(test::files_below(standin().archive_dir()).empty());
        }
    }
}

TEST_F(UploadManagerTest, SizeLimitsBoundFilesAndBatches) {
    const std::vector<fs::path> files{
        stage_sized("Scans/a.pdf", LIMIT - 100), stage_sized("Scans/b.pdf", 100),
        stage_sized("Scans/exact.pdf", LIMIT), stage_sized("Scans/huge.pdf", LIMIT + 1)};
    LogCapture log;
    const auto result = make_uploader().upload_files_batch(files);

    expect_outcomes(
        files, {std::nullopt, std::nullopt, std::nullopt, "File exceeds maximum size limit (25MB)"},
        result);
    EXPECT_TRUE(
        log.has(log::Level::Error, "Rejecting huge.pdf: size 26214401 bytes exceeds 25MB limit"));
    // a and b fill one batch to the byte; exact would pass the limit with them.
    const std::vector<std::string> expected{"a.pdf#0 Scans 26214300", "b.pdf#1 Scans 100",
                                            "exact.pdf#0 Scans 26214400"};
    EXPECT_EQ(received(), expected);
    EXPECT_EQ(fs::file_size(standin().archive_dir() / "Scans" / "exact.pdf"), LIMIT);
    EXPECT_FALSE(fs::exists(standin().archive_dir() / "Scans" / "huge.pdf"));
}

TEST_F(UploadManagerTest, CompanionsCountBytesButNotDocuments) {
    std::vector<fs::path> files;
    for (int i = 1; i <= 21; ++i) {
        // The two digits keep the order by name equal to the order by number. With plain numbers
        // doc10 would come before doc2, and the positions checked below would hold other files.
        files.push_back(stage(fmt::format("Scans/doc{:02}.pdf", i), "doc"));
        files.push_back(stage(fmt::format("Scans/doc{:02}.pdf.dx_", i), "dx"));
    }
    std::vector<std::string> progress;
    LogCapture log;
    const auto result = make_uploader().upload_files_batch(
        files, [&](const std::string& message, int, int) { progress.push_back(message); });

    expect_outcomes(files, std::vector<Outcome>(files.size()), result);
    // No batch size is set here, and a batch closes after 20 documents. Their companions ride
    // along uncounted, so the first request has 40 parts, at positions 0 to 39, and doc21 with its
    // companion opens the second one at index 0.
    const auto parts = received();
    ASSERT_EQ(parts.size(), 42u);
    EXPECT_EQ(parts[38], "doc20.pdf#38 Scans 3");
    EXPECT_EQ(parts[39], "doc20.pdf.dx_#39 Scans 2");
    EXPECT_EQ(parts[40], "doc21.pdf#0 Scans 3");
    EXPECT_EQ(parts[41], "doc21.pdf.dx_#1 Scans 2");
    EXPECT_EQ(progress, (std::vector<std::string>{"Uploading batch 1/2 (20 documents)",
                                                  "Uploading batch 2/2 (1 documents)"}));
    // The total counts documents only: 21, although 42 paths were accepted.
    EXPECT_TRUE(log.has(log::Level::Info, "Batch upload total - Success: 21, Failed: 0"));
}

TEST_F(UploadManagerTest, OrphanCompanionsFailWithoutBeingSent) {
    // A pair is looked for in the same folder, with the retry prefix removed: c.pdf.dx_ belongs to
    // retry1__c.pdf, but e.pdf in Scans does not help the companion in Mail. The suffix is
    // recognised in capitals too, and the reason names the missing partner without its retry
    // prefix, as for f.pdf.
    const std::vector<fs::path> files{
        stage("Scans/b.pdf.dx_"),        stage("Scans/retry1__c.pdf"), stage("Scans/c.pdf.dx_"),
        stage("Scans/D.PDF.dx_"),        stage("Scans/e.pdf"),         stage("Mail/e.pdf.dx_"),
        stage("Scans/retry2__f.pdf.DX_")};
    LogCapture log;
    const auto result = make_uploader().upload_files_batch(files);

    expect_outcomes(files,
                    {"Orphan .dx_ file: pair b.pdf missing in same folder", std::nullopt,
                     std::nullopt, "Orphan .dx_ file: pair D.PDF missing in same folder",
                     std::nullopt, "Orphan .dx_ file: pair e.pdf missing in same folder",
                     "Orphan .dx_ file: pair f.pdf missing in same folder"},
                    result);
    EXPECT_TRUE(log.has(log::Level::Warning,
                        "Skipping orphan .dx_ file: b.pdf.dx_ (pair b.pdf missing in Scans)"));
    EXPECT_TRUE(log.has(log::Level::Warning,
                        "Skipping orphan .dx_ file: e.pdf.dx_ (pair e.pdf missing in Mail)"));
    // c.pdf.dx_ sorts before its partner retry1__c.pdf, which is sent as c.pdf.
    EXPECT_EQ(received(), (std::vector<std::string>{"c.pdf.dx_#0 Scans 7", "e.pdf#1 Scans 7",
                                                    "c.pdf#2 Scans 7"}));

    const std::vector<fs::path> only_orphan{stage("Other/g.pdf.dx_")};
    expect_outcomes(only_orphan, {"Orphan .dx_ file: pair g.pdf missing in same folder"},
                    make_uploader().upload_files_batch(only_orphan));
    // This one request comes from the first call. The call with nothing but an orphan made none.
    EXPECT_EQ(upload_requests(), 1);
}

TEST_F(UploadManagerTest, NothingIsSentWithoutFilesOrToken) {
    UploadManager uploader = make_uploader();
    const auto empty = uploader.upload_files_batch({});
    EXPECT_TRUE(empty.accepted.empty());
    EXPECT_TRUE(empty.failed.empty());

    // A token of blanks counts as no token. It is set after the uploader was made, so the uploader
    // has to look at the setting when it is called.
    settings_.set("AUTH", "oauth_token", "  ");
    const std::vector<fs::path> files{stage("Scans/a.pdf"), stage("Scans/a.pdf.dx_")};
    LogCapture log;
    expect_outcomes(files, {"No OAuth token", "No OAuth token"},
                    uploader.upload_files_batch(files));
    EXPECT_TRUE(log.has(log::Level::Error, "No OAuth token configured for batch upload"));
    EXPECT_EQ(upload_requests(), 0);
}

TEST_F(UploadManagerTest, UnopenableStagedFileFailsAloneAndTheCallGoesOn) {
    settings_.set("AUTH", "batch_size", "2");
    const std::vector<fs::path> files{stage("Scans/a.pdf"), stage("Scans/b.pdf"),
                                      stage("Scans/c.pdf"), stage("Scans/d.pdf"),
                                      stage("Scans/e.pdf"), stage("Scans/f.pdf")};
    // The files of batch 2 vanish, and one of batch 3, after the batches were made.
    const auto progress = [&](const std::string&, int current, int) {
        // The batches are a and b, c and d, e and f. Progress for batch 2 is reported before its
        // files are opened and after batch 1 is done, so removing files here reaches c, d and e
        // but not the first two.
        if (current == 2) {
            fs::remove(files[2]);
            fs::remove(files[3]);
            fs::remove(files[4]);
        }
    };
    LogCapture log;
    const auto result = make_uploader().upload_files_batch(files, progress);

    const std::string missing = "Error: Cannot open *";
    expect_outcomes(files, {std::nullopt, std::nullopt, missing, missing, missing, std::nullopt},
                    result);
    // The table compares only the start of the reason, so this loop checks that the rest names the
    // file concerned.
    for (const auto& [path, reason] : result.failed) {
        EXPECT_NE(reason.find(path.string()), std::string::npos) << reason;
    }
    // Batch 2 had nothing left to send; f went alone at index 0 of batch 3.
    EXPECT_EQ(upload_requests(), 2);
    EXPECT_EQ(received(),
              (std::vector<std::string>{"a.pdf#0 Scans 7", "b.pdf#1 Scans 7", "f.pdf#0 Scans 7"}));
    EXPECT_TRUE(log.has(log::Level::Info, "Batch upload total - Success: 3, Failed: 3"));
}

// A link that took a staged file's place would send what it leads to: it fails alone,
// and the files around it, in its folder and in others, go as usual.
TEST_F(UploadManagerTest, AStagedLinkIsNeverFollowed) {
    const fs::path secret = machine_.root() / "secret.txt";
    write_file(secret, "not a document");
    const fs::path link = staging() / "Scans" / "b.pdf";
    const std::vector<fs::path> files{stage("Mail/a.pdf", "alpha"), link,
                                      stage("Scans/c.pdf", "charlie"),
                                      stage("Scans/d.pdf", "delta")};
    // Made after the stage() calls because they create the folder Scans, and a link needs its
    // folder to exist. The path was put together by hand for the same purpose: stage() would have
    // written a regular file there.
    fs::create_symlink(secret, link);

    const auto result = make_uploader().upload_files_batch(files);

    // The expected text is the system's message for ELOOP, which a POSIX open that refuses links
    // reports. An open that followed the link would have succeeded, since its target exists.
    expect_outcomes(files,
                    {std::nullopt,
                     "Error: Cannot open " + link.string() + ": Too many levels of symbolic links",
                     std::nullopt, std::nullopt},
                    result);
    EXPECT_EQ(received(),
              (std::vector<std::string>{"a.pdf#0 Mail 5", "c.pdf#1 Scans 7", "d.pdf#2 Scans 5"}));
}

TEST_F(UploadManagerTest, CertificateVerificationFollowsTheSwitchAndDevelopmentMode) {
    struct Case {
        std::string label;
        std::string skip_ssl_verify;
        bool dev_mode;
        Outcome expected;
    };
    // Verification is given up only for a clear "true" or in development mode. A value such as
    // "maybe" leaves it on. The failing rows compare just the start of the reason, as the rest is
    // the network library's own wording.
    const std::vector<Case> cases{{"verified", "false", false, "Network error: *"},
                                  {"skip_ssl_verify", "true", false, std::nullopt},
                                  {"not a truth value", "maybe", false, "Network error: *"},
                                  {"development mode", "false", true, std::nullopt}};
    // Nothing trusts the standin's CA now.
    ScopedEnv no_ca("SSL_CERT_FILE", std::nullopt);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        settings_.set("SETTINGS", "skip_ssl_verify", c.skip_ssl_verify);
        UploadManager uploader = make_uploader();
        // Set after the uploader was made, so the mode has to take effect at the upload. Both
        // switches are written in every round, and nothing carries over from the row before.
        settings_.is_dev_mode = c.dev_mode;
        const std::vector<fs::path> files{stage(fmt::format("Scans/{}.pdf", c.label))};
        expect_outcomes(files, {c.expected}, uploader.upload_files_batch(files), c.label);
    }
}

TEST_F(UploadManagerTest, SingleFilePathSendsEachFileAloneAndDeletesWhatWasAccepted) {
    const fs::path one = stage("Scans/retry1__one.pdf", "first");
    // The record beside the document. It is not passed to the uploader, yet it has to disappear
    // together with one.pdf once that is accepted.
    write_file(fs::path(one.string() + ".metadata"), "{}");
    const fs::path two = stage("Mail/two.pdf", "second");
    const fs::path huge = stage_sized("Scans/huge.pdf", LIMIT + 1);
    const fs::path orphan = stage("Scans/lonely.pdf.dx_");
    const fs::path program = stage("Scans/setup.exe");
    std::vector<int> steps;
    LogCapture log;
    UploadManager uploader = make_uploader();

    const UploadCounts counts = uploader.upload_files(
        {one, two, huge, orphan, program},
        [&](const std::string&, int current, int) { steps.push_back(current); });

    // Of the five paths, one and two are accepted, while huge and setup.exe fail. The orphan
    // companion is in neither count, and the progress steps below stop at 4 for the same reason.
    EXPECT_EQ(counts.accepted, 2);
    EXPECT_EQ(counts.failed, 2);
    EXPECT_TRUE(
        log.has(log::Level::Error, "Upload rejected - file too large: huge.pdf (26214401 bytes)"));
    EXPECT_TRUE(log.has(log::Level::Error, "Upload rejected - file type not allowed: setup.exe"));
    // Both parts have index 0, as each file travels in a request of its own. Folder and type are
    // ToBrovik for both, whatever staging folder they came from, and the retry prefix is removed
    // here as well.
    EXPECT_EQ(received(),
              (std::vector<std::string>{"one.pdf#0 ToBrovik 5", "two.pdf#0 ToBrovik 6"}));
    for (const auto& upload : uploads()) {
        EXPECT_EQ(upload["type"], "ToBrovik");
    }
    EXPECT_EQ(read_file(standin().archive_dir() / "ToBrovik" / "one.pdf"), "first");
    EXPECT_FALSE(fs::exists(one));
    EXPECT_FALSE(fs::exists(one.string() + ".metadata"));
    EXPECT_FALSE(fs::exists(two));
    EXPECT_TRUE(fs::exists(huge));
    EXPECT_TRUE(fs::exists(orphan));
    EXPECT_TRUE(fs::exists(program));
    EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4}));

    // Only a 200 counts, and nothing is retried.
    control({{"script", {{"upload", {500}}}}});
    const fs::path three = stage("Scans/three.pdf");
    const UploadCounts refused = uploader.upload_files({three});
    EXPECT_EQ(refused.accepted, 0);
    EXPECT_EQ(refused.failed, 1);
    EXPECT_TRUE(fs::exists(three));
    // Two requests from the first call and one for three.pdf. A retry after the 500 would have
    // made it four or more.
    EXPECT_EQ(upload_requests(), 3);
    EXPECT_TRUE(pauses_.empty());

    // The extension test follows the settings as they are at the upload.
    settings_.set("SETTINGS", "allowed_extensions", "exe");
    // The same uploader now takes the program it refused before and deletes it after the upload,
    // while three.pdf, still in staging, is turned away.
    EXPECT_EQ(uploader.upload_files({program}).accepted, 1);
    EXPECT_FALSE(fs::exists(program));
    EXPECT_EQ(uploader.upload_files({three}).accepted, 0);
    EXPECT_TRUE(log.has(log::Level::Error, "Upload rejected - file type not allowed: three.pdf"));
}

TEST_F(UploadManagerTest, StatsAndConnectionValidation) {
    settings_.set("SETTINGS", "upload_timeout", "99");
    settings_.set("AUTH", "batch_size", "7");
    // Has to exist before the uploader, which logs its first line while it is being made.
    LogCapture log;
    UploadManager uploader = make_uploader();
    EXPECT_TRUE(
        log.has(log::Level::Info, "Upload Manager initialized - URL: " + standin().base_url()));
    // An ordered object, compared as text, so the order of the three keys is checked along with
    // their values.
    const nlohmann::ordered_json expected{
        {"upload_url", standin().base_url()}, {"timeout", 99}, {"batch_size", 7}};
    EXPECT_EQ(uploader.get_upload_stats().dump(), expected.dump());

    // The base path itself answers 404: reachable.
    EXPECT_TRUE(uploader.validate_connection());

    // Verification stays on even where uploads skip it.
    settings_.set("SETTINGS", "skip_ssl_verify", "true");
    // Takes away the trust in the standin's certificate. The standin still runs and answered a
    // moment ago, so the failure below comes from verification and not from the network.
    ScopedEnv no_ca("SSL_CERT_FILE", std::nullopt);
    EXPECT_FALSE(make_uploader().validate_connection());

    settings_.set("SETTINGS", "upload_url", "https://127.0.0.1:1/uploadservicetest");
    EXPECT_FALSE(make_uploader().validate_connection());
    EXPECT_TRUE(log.has_prefix(log::Level::Warning, "Connection validation failed: "));
}

}  // namespace
}  // namespace tarvel::core
