/*
 * Builds a headless engine through the server's factory, starts it and reads back the JSON files
 * that it leaves in the client's data directory. The order matters: a test writes the manifest and
 * the settings first, then constructs and starts the engine, so that the update check made during
 * start() finds both. The expectations on status.json are checked between start() and shutdown().
 */
#include "server/server_engine_factory.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "common/json.hpp"
#include "core/engine/headless_engine.hpp"
#include "core/runtime/config.hpp"
#include "support/signed_in_client.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::read_file;
using test::write_file;

constexpr const char* TOKEN = "factory-test-token-0123456789";
constexpr const char* INSTALLER =
    "https://127.0.0.1/software/Brovik-Tarvel-Server-Setup-v1.3.0.exe";

// Made before the backend, which is given the manifest's path.
struct PublishedManifest {
    // Must stay above manifest, whose initializer uses this directory; members are initialized in
    // the order of their declaration.
    test::TempDir published;
    fs::path manifest = published / "versions.txt";
};

// The signed-in client "acme", which inherits the general monitoring, with the reference
// backend as its download host.
class ServerEngineFactoryTest : protected PublishedManifest, public test::SignedInClientTest {
  protected:
    // Bases are constructed in the order in which the class lists them, so manifest already holds
    // its path here. With the two bases swapped, this would read a path that does not exist yet.
    ServerEngineFactoryTest() : SignedInClientTest(TOKEN, {"--versions-file", manifest.string()}) {}

    void configure_signed_in() const {
        configure("", [this](core::ConfigFact& settings) { sign_in(settings); });
    }

    json status() const { return parse_json(read_file(data / "status.json"), "status"); }

    const ServerEngineFactory factory;
};

TEST_F(ServerEngineFactoryTest, TheEngineHasTheClientsMonitoringAndTheManifestClient) {
    write_file(manifest, std::string("Tarvel_Server: ") + INSTALLER + "\n");
    configure_signed_in();
    core::HeadlessTarvel engine(acme(), factory);
    ASSERT_NE(engine.update_client(), nullptr);
    EXPECT_TRUE(engine.update_client()->is_server_manifest());

    engine.start();
    // Read as soon as start() returns, without waiting, so the first check and its record must be
    // finished by then.
    const json record = status();
    EXPECT_EQ(record["monitoring"]["configuration"], "ready") << record.dump(2);
    EXPECT_EQ(record["monitoring"]["smtp"], "general");
    EXPECT_EQ(record["monitoring"]["snmp"], "general");
    EXPECT_EQ(record["monitoring"]["last_action"], "service_start");
    // The manifest line holds no version apart from the one in the installer's file name,
    // "-v1.3.0.exe".
    EXPECT_EQ(record["pending_update"], "1.3.0");
    EXPECT_EQ(record["update_url"], INSTALLER);
    EXPECT_TRUE(record["update_last_checked"].is_string()) << record.dump(2);
    EXPECT_TRUE(record["update_check_error"].is_null());
    const json state = parse_json(read_file(data / "update-state.json"), "state");
    EXPECT_EQ(state["available"]["version"], "1.3.0");
    engine.shutdown();
}

// The version a check found before the restart stays the known update when the first
// check of the new start fails.
TEST_F(ServerEngineFactoryTest, AFailedCheckIsInTheStatusBesideTheStoredUpdate) {
    // Naming the same entry twice makes the check fail with a ValueError, even though both lines
    // give the same address.
    write_file(manifest,
               std::string("Tarvel_Server: ") + INSTALLER + "\nTarvel_Server: " + INSTALLER + "\n");
    configure_signed_in();
    write_file(data / "update-state.json",
               json{{"available", {{"version", "1.3.0"}, {"downloadUrl", INSTALLER}}}}.dump());
    core::HeadlessTarvel engine(acme(), factory);
    engine.start();
    const json record = status();
    EXPECT_EQ(record["pending_update"], "1.3.0") << record.dump(2);
    EXPECT_EQ(record["update_url"], INSTALLER);
    EXPECT_EQ(record["update_check_error"], "ValueError");
    EXPECT_TRUE(record["update_last_checked"].is_string());
    engine.shutdown();
}

}  // namespace
}  // namespace tarvel::server
