#include "core/monitoring/server_update_client.hpp"

#include <gtest/gtest.h>

#include <fmt/chrono.h>

#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "core/monitoring/update_manifest.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "net/http_client.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::read_file;
using test::write_file;

// Builds a list with two products. Only the Tarvel_Server line takes the given version; the
// desktop line must not be mistaken for it.
std::string manifest(const std::string& version) {
    return "# Brovik software versions\n"
           "Tarvel_Desktop: https://127.0.0.1/software/Brovik-Tarvel-Setup-v3.1.0.exe\n"
           "Tarvel_Server: https://127.0.0.1/software/Brovik-Tarvel-Server-Setup-v" +
           version + ".exe\n";
}

// The download host is the reference backend, which publishes the manifest the test
// writes.
class ServerUpdateClientTest : public testing::Test {
  protected:
    test::TempDir dir;
    test::TempDir published;
    // Members are initialised in the order of declaration: standin needs manifest_file, and trust
    // and host need standin. Moving one of them up would read an object that does not exist yet.
    fs::path manifest_file = published / "versions.txt";
    test::Standin standin{{"--versions-file", manifest_file.string()}};
    test::ScopedEnv trust{"SSL_CERT_FILE", standin.ca_file().string()};
    fs::path settings_file = dir / "user.ini";
    std::string host = standin.origin();
    test::FakeClock clock{test::local_time(2026, 3, 14, 9, 30, 5)};

    // The client gets a callback for the host instead of a copy, so a test can change host between
    // two checks of the same client.
    std::unique_ptr<ServerUpdateClient> client() {
        return std::make_unique<ServerUpdateClient>(
            settings_file, [this] { return host; }, clock);
    }
    json stored() const { return parse_json(read_file(dir / "update-state.json"), "state"); }
    void script(const json& steps) { standin.control({{"script", {{"versions", steps}}}}); }

    std::string failure(ServerUpdateClient& updates) {
        try {
            updates.check_for_updates();
        } catch (const std::exception& e) {
            return e.what();
        }
        // Returned when nothing was thrown, so that an unexpected success shows up as a mismatch
        // with the expected message.
        return "(no failure)";
    }
};

TEST_F(ServerUpdateClientTest, ANewerVersionIsFoundAndStored) {
    write_file(manifest_file, manifest("1.3.0"));
    auto updates = client();
    const auto found = updates->check_for_updates();
    ASSERT_TRUE(found);
    EXPECT_EQ(found->version, "1.3.0");
    EXPECT_EQ(found->download_url,
              "https://127.0.0.1/software/Brovik-Tarvel-Server-Setup-v1.3.0.exe");
    EXPECT_EQ(stored(), json::parse(R"({"available": {"version": "1.3.0", "downloadUrl":
        "https://127.0.0.1/software/Brovik-Tarvel-Server-Setup-v1.3.0.exe"},
        "last_error": null, "last_checked": "2026-03-14T09:30:05"})"));
    EXPECT_EQ(updates->last_checked(), "2026-03-14T09:30:05");
    EXPECT_EQ(updates->last_error(), std::nullopt);
    EXPECT_TRUE(updates->evaluate_update(*found).available);
    // The reason belongs to the verdict: a version above the running one is available as a newer
    // installer.
    EXPECT_EQ(updates->evaluate_update(*found).reason, NEWER_INSTALLER_REASON);
    EXPECT_TRUE(updates->is_server_manifest());

    // An empty control request changes no scripted reply and returns what the host has recorded so
    // far.
    const json record = standin.control(json::object());
    EXPECT_EQ(record["last_headers"]["versions"]["User-Agent"], "Tarvel-Server/1.2.2")
        << record["last_headers"].dump();
    EXPECT_EQ(record["requests"]["versions"], 1);
}

TEST_F(ServerUpdateClientTest, TheProgramsOwnVersionIsNoUpdateAndClearsTheStoredOne) {
    write_file(manifest_file, manifest("1.3.0"));
    auto updates = client();
    ASSERT_TRUE(updates->check_for_updates());
    // 1.2.2 is the running version, the one the User-Agent carries. Equal is not newer, so the
    // check returns nothing and sets the stored update to null instead of keeping 1.3.0.
    write_file(manifest_file, manifest("1.2.2"));
    EXPECT_EQ(updates->check_for_updates(), std::nullopt);
    EXPECT_TRUE(stored()["available"].is_null());
    EXPECT_EQ(updates->cached_update(), std::nullopt);
}

TEST_F(ServerUpdateClientTest, AFailedCheckRecordsItsKindAndKeepsTheKnownUpdate) {
    write_file(manifest_file, manifest("1.3.0"));
    auto updates = client();
    ASSERT_TRUE(updates->check_for_updates());
    // An empty message means that only the kind is compared, because the wording of those network
    // errors is not fixed here.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::string message;
        std::string kind;
    };
    const Case cases[] = {
        {"redirect",
         [&] {
             script({{{"status", 302}, {"body", "moved"}}});
         },
         "Expected HTTP 200 for the update manifest.", "ValueError"},
        {"server error", [&] { script({500}); }, "", "HTTPError"},
        {"over the cap",
         [&] {
             std::string text = manifest("1.4.0");
             // The filler is one "#", limit - size - 1 letters and a newline. Added to the text
             // this gives limit + 1 bytes, a single byte over the cap.
             text += "#" + std::string(MANIFEST_LIMIT_BYTES - text.size() - 1, 'p') + "\n";
             write_file(manifest_file, text);
         },
         "Update manifest exceeds the size limit.", "ValueError"},
        {"two entries", [&] { write_file(manifest_file, manifest("1.4.0") + manifest("1.5.0")); },
         "The update list must contain exactly one Tarvel_Server entry.", "ValueError"},
        {"connection refused", [&] { host = "https://127.0.0.1:1"; }, "", "ConnectionError"},
        {"not https", [&] { host = "http://127.0.0.1:1"; },
         "The download host must be an https address: check SETTINGS download_url.", "ValueError"},
    };
    for (const auto& c : cases) {
        c.arrange();
        clock.set(clock.now() + std::chrono::hours(1));
        const std::string message = failure(*updates);
        if (!c.message.empty()) {
            EXPECT_EQ(message, c.message) << c.what;
        }
        // The kind is compared in memory and then in the file, since both must report the same
        // failure.
        EXPECT_EQ(updates->last_error(), c.kind) << c.what << ": " << message;
        const json state = stored();
        EXPECT_EQ(state["last_error"], c.kind) << c.what;
        EXPECT_EQ(state["last_checked"], updates->last_checked().value()) << c.what;
        // Some cases publish 1.4.0 or 1.5.0, but a refused manifest must not supply a version.
        // What remains is 1.3.0 from the one successful check before the loop.
        EXPECT_EQ(state["available"]["version"], "1.3.0") << c.what;
        EXPECT_EQ(updates->cached_update()->version, "1.3.0") << c.what;
        // Puts back a working host and manifest, so that the next case fails only through its own
        // change.
        host = standin.origin();
        write_file(manifest_file, manifest("1.3.0"));
    }
}

TEST_F(ServerUpdateClientTest, AManifestAtTheCapIsRead) {
    std::string text = manifest("1.3.0");
    // Here the filler has one letter less than in the case over the cap: 1 + (limit - size - 2) +
    // 1 brings the text to exactly the limit, which is still accepted.
    text += "#" + std::string(MANIFEST_LIMIT_BYTES - text.size() - 2, 'p') + "\n";
    ASSERT_EQ(text.size(), MANIFEST_LIMIT_BYTES);
    write_file(manifest_file, text);
    EXPECT_EQ(client()->check_for_updates()->version, "1.3.0");
}

TEST_F(ServerUpdateClientTest, TheStoredStateOutlivesTheClient) {
    write_file(manifest_file, manifest("1.3.0RC1"));
    ASSERT_TRUE(client()->check_for_updates());
    // A second client on the same settings file has made no check, so these values can only come
    // from the state file.
    const auto again = client();
    EXPECT_EQ(again->cached_update()->version, "1.3.0RC1");
    EXPECT_EQ(again->last_checked(), "2026-03-14T09:30:05");
    EXPECT_EQ(again->last_error(), std::nullopt);

    // After an upgrade past the stored version it no longer counts.
    again->merge_state({{"available", {{"version", "1.2.1"}, {"downloadUrl", "x"}}}});
    // The file holds 1.2.1, which is below the running 1.2.2. The entry is judged when it is read,
    // so it yields no update although it is still stored.
    EXPECT_EQ(client()->cached_update(), std::nullopt);
}

TEST_F(ServerUpdateClientTest, TheMailedVersionIsKeptBesideTheCheckResults) {
    write_file(manifest_file, manifest("1.3.0"));
    auto updates = client();
    EXPECT_EQ(updates->email_notified_version(), std::nullopt);
    ASSERT_TRUE(updates->check_for_updates());
    updates->record_email_notified_version("1.3.0");
    // This check rewrites the available update, the error and the time. The mailed version is a
    // key of its own and must survive, or the same notice would go out again.
    ASSERT_TRUE(updates->check_for_updates());
    EXPECT_EQ(client()->email_notified_version(), "1.3.0");
    EXPECT_EQ(stored()["available"]["version"], "1.3.0");

    // Valid JSON but not an object. Reading the mailed version gives nothing, and recording one
    // leaves the file untouched without throwing.
    write_file(dir / "update-state.json", "[1]");
    EXPECT_EQ(updates->email_notified_version(), std::nullopt);
    updates->record_email_notified_version("1.3.1");
    EXPECT_EQ(read_file(dir / "update-state.json"), "[1]");
}

TEST_F(ServerUpdateClientTest, AnUnreadableStateIsReportedAndNotLost) {
    // Text that is not JSON is treated differently from the "[1]" above: last_error() reports it,
    // while state() and a check throw. The file is never overwritten, so its content is still
    // there to be repaired.
    write_file(dir / "update-state.json", "{not json");
    const auto updates = client();
    EXPECT_EQ(updates->last_error(), UNREADABLE_STATE);
    EXPECT_EQ(updates->cached_update(), std::nullopt);
    EXPECT_THROW(updates->state(), JSONDecodeError);
    write_file(manifest_file, manifest("1.3.0"));
    EXPECT_THROW(updates->check_for_updates(), JSONDecodeError);
    EXPECT_EQ(read_file(dir / "update-state.json"), "{not json");
}

TEST_F(ServerUpdateClientTest, WritersOfOtherKeysNeverLoseTheirs) {
    write_file(manifest_file, manifest("1.3.0"));
    auto updates = client();
    // A second object on the same file. A lock held inside one client would not keep the two
    // apart; reading, merging and writing must be one step across both.
    ServerUpdateClient other(settings_file, [this] { return host; });
    std::vector<std::jthread> writers;
    for (int i = 0; i < 4; ++i) {
        // Every writer has a key of its own and counts from 0 to 9, so the last value must be 9. A
        // merge based on an outdated read could bring back an older number or drop the key.
        writers.emplace_back([&, i] {
            for (int round = 0; round < 10; ++round) {
                other.merge_state({{"writer_" + std::to_string(i), round}});
            }
        });
    }
    writers.emplace_back([&] {
        for (int round = 0; round < 5; ++round) {
            updates->check_for_updates();
        }
    });
    // Destroying a jthread joins it, so all writes are finished before the file is read.
    writers.clear();
    const json state = stored();
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(state["writer_" + std::to_string(i)], 9) << state.dump();
    }
    EXPECT_EQ(state["available"]["version"], "1.3.0");
}

TEST_F(ServerUpdateClientTest, AClientServiceChecksTheHostOfItsSettings) {
    test::IsolatedMachine machine;
    write_file(manifest_file, manifest("1.3.0"));
    auto settings = std::make_unique<ConfigFact>();
    // The trailing slash is deliberate input: the manifest address must still come out right.
    settings->set("SETTINGS", "download_url", standin.origin() + "/");
    const auto updates = create_update_client(*settings);
    ASSERT_TRUE(updates);
    EXPECT_TRUE(updates->is_server_manifest());
    EXPECT_EQ(updates->check_for_updates()->version, "1.3.0");
    EXPECT_TRUE(fs::exists(settings->user_config_file.parent_path() / "update-state.json"));
}

TEST_F(ServerUpdateClientTest, TheMonitorChecksTheHostOfTheMachineSettingsElseOfTheTemplate) {
    test::IsolatedMachine machine;
    test::TempDir resources;
    // No machine settings file has been written yet, so the host comes from the template in the
    // resource folder.
    write_file(resources / "resources" / "core" / "config.ini",
               "[SETTINGS]\ndownload_url = " + standin.origin() + "\n");
    const test::ScopedEnv resource_dir("TARVEL_RESOURCE_DIR", resources.path().string());
    write_file(manifest_file, manifest("1.3.0"));
    const auto updates = create_machine_update_client();
    EXPECT_EQ(updates->state_file(),
              application_settings::settings_path().parent_path() / "update-state.json");
    EXPECT_EQ(updates->check_for_updates()->version, "1.3.0");

    write_file(application_settings::settings_path(),
               "[SETTINGS]\ndownload_url = https://127.0.0.1:1\n");
    // The same client object now goes to port 1, where nothing answers. The error shows that the
    // host is looked up again at each check and that the machine settings win over the template.
    EXPECT_THROW(updates->check_for_updates(), net::ConnectionError);
}

}  // namespace
}  // namespace tarvel::core
