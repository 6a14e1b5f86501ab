// The engine and the folder importer together.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "core/engine/engine_factory.hpp"
#include "core/engine/headless_engine.hpp"
#include "core/runtime/config.hpp"
#include "support/signed_in_client.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::read_file;
using test::set_modified;
using test::write_file;

// Runs one upload cycle with two folder mappings, one that can be imported and one whose source
// lies inside the upload root. The fixture supplies a signed-in client, a fixed clock and a source
// folder; the test then follows a file from that folder to the archive and reads the published
// status for the outcome of both mappings.
constexpr const char* SCANS_ID = "0123456789abcdef0123456789abcdef";
constexpr const char* MAIL_ID = "fedcba9876543210fedcba9876543210";
constexpr const char* OVERLAP = "Import source overlaps the upload root";

// The engine runs the importer at the start of every cycle, before staging, and
// publishes the importer's errors as its last error.
class ImporterEngineTest : public test::SignedInClientTest {
  protected:
    ImporterEngineTest() : SignedInClientTest("importer-test-token-0123456789") {}

    // Declared before engine so that it is destroyed after it; the engine goes on reading this
    // clock.
    test::FakeClock wall{test::local_time(2024, 5, 14, 9, 30, 12)};
    fs::path source = machine.root() / "scanner";
    std::unique_ptr<HeadlessTarvel> engine;
};

TEST_F(ImporterEngineTest, ACycleImportsMappedFilesAndUploadsThemAtOnce) {
    configure("profileTimeStamp = 2024-01-01T00:00:00Z", [&](ConfigFact& settings) {
        sign_in(settings);
        settings.set("AUTH", "email", "office@acme.example");
        settings.set(
            "DIRECTORIES", "folder_mappings",
            json::array(
                {{{"id", SCANS_ID}, {"source", source.string()}, {"target", "Scans"}},
                 {{"id", MAIL_ID}, {"source", (base / "Inside").string()}, {"target", "E-mail"}}})
                .dump());
    });
    write_file(source / "scan.pdf", "scanned");
    // Dated by the fixture's clock, at 09:28:12, so the file's age as the engine sees it is two
    // minutes whatever the machine's real time.
    set_modified(source / "scan.pdf", wall.now() - 2min);
    engine = std::make_unique<HeadlessTarvel>(NullEngineFactory(), std::nullopt, wall);
    engine->start();

    write_file(data / "commands" / "upload_now", "");
    engine->loop_once();
    // The upload runs on a command thread that loop_once only starts; without this wait the checks
    // below could run before it ends.
    engine->wait_for_commands();

    EXPECT_FALSE(fs::exists(source / "scan.pdf"));
    EXPECT_EQ(read_file(standin->archive_dir() / "Scans" / (std::string("Imported-") + SCANS_ID) /
                        "scan.pdf"),
              "scanned");
    const json status = json::parse(read_file(data / "status.json"));
    // The same cycle that imported the file also uploaded it.
    EXPECT_EQ(status["last_cycle"]["success"], 1);
    // The refused E-mail mapping neither blocks the Scans mapping nor is its error cleared by the
    // successful upload.
    EXPECT_EQ(status["last_error"], OVERLAP);
}

}  // namespace
}  // namespace tarvel::core
