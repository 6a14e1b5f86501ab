// The engine and the folder importer together.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/engine_factory.hpp"
#include "core/engine/headless_engine.hpp"
#include "core/runtime/config.hpp"
#include "support/log_capture.hpp"
#include "support/signed_in_client.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"
#include "support/tmpfs_mount.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using test::read_file;
using test::set_modified;
using test::write_file;

// Drives an engine with mapped source folders through one manual upload and checks the source
// folder, the backend's archive and status.json afterwards. Both tests keep the same order: write
// the settings, place dated files, build and start the engine, drop an upload_now command, run one
// loop pass and wait for the command threads. Results are read only after that wait, because the
// upload runs on such a thread. The second test also puts a tiny file system over the data folder
// and fills it before the pass.
constexpr const char* SCANS_ID = "0123456789abcdef0123456789abcdef";
constexpr const char* MAIL_ID = "fedcba9876543210fedcba9876543210";
constexpr const char* OVERLAP = "Import source overlaps the upload root";

// The engine runs the importer at the start of every cycle, before staging, and
// publishes the importer's errors as its last error.
class ImporterEngineTest : public test::SignedInClientTest {
  protected:
    ImporterEngineTest() : SignedInClientTest("importer-test-token-0123456789") {}

    test::FakeClock wall{test::local_time(2024, 5, 14, 9, 30, 12)};
    // Lies outside the upload root; a source within it would be refused with the overlap error.
    fs::path source = machine.root() / "scanner";
    // Declared last, so it is destroyed before the clock that was handed to it.
    std::unique_ptr<HeadlessTarvel> engine;
};

TEST_F(ImporterEngineTest, ACycleImportsMappedFilesAndUploadsThemAtOnce) {
    configure("profileTimeStamp = 2024-01-01T00:00:00Z", [&](ConfigFact& settings) {
        sign_in(settings);
        settings.set("AUTH", "email", "office@acme.example");
        // The setting holds the mappings as JSON text. The second source lies under the upload
        // root and is refused, which shows that one bad mapping does not hold back the other.
        settings.set(
            "DIRECTORIES", "folder_mappings",
            json::array(
                {{{"id", SCANS_ID}, {"source", source.string()}, {"target", "Scans"}},
                 {{"id", MAIL_ID}, {"source", (base / "Inside").string()}, {"target", "E-mail"}}})
                .dump());
    });
    write_file(source / "scan.pdf", "scanned");
    // Gives 09:28:12 by the engine's clock. The write itself leaves the machine's real time, which
    // is later than that fixed clock, so this has to come after it.
    set_modified(source / "scan.pdf", wall.now() - 2min);
    engine = std::make_unique<HeadlessTarvel>(acme(), NullEngineFactory(), std::nullopt, wall);
    engine->start();

    write_file(data / "commands" / "upload_now", "");
    engine->loop_once();
    engine->wait_for_commands();

    EXPECT_FALSE(fs::exists(source / "scan.pdf"));
    // The path is built from the mapping's target, a folder named after its id, and the file's own
    // name.
    EXPECT_EQ(read_file(standin->archive_dir() / "Scans" / (std::string("Imported-") + SCANS_ID) /
                        "scan.pdf"),
              "scanned");
    const json status = json::parse(read_file(data / "status.json"));
    EXPECT_EQ(status["last_cycle"]["success"], 1);
    // The refused mapping is published even though the cycle's upload succeeded.
    EXPECT_EQ(status["last_error"], OVERLAP);
}

// The data folder on a full disk: the importer's journal and status.json cannot be
// written, yet the documents already in the upload folders go to the archive, the
// mapped files stay where they are, and the failing status is said once, also to the
// host (the system's log and the service manager), until it is written again.
TEST_F(ImporterEngineTest, AFullDataFolderStopsNoUploadAndSaysWhyTheStatusIsStale) {
    configure("profileTimeStamp = 2024-01-01T00:00:00Z", [&](ConfigFact& settings) {
        sign_in(settings);
        settings.set(
            "DIRECTORIES", "folder_mappings",
            json::array({{{"id", SCANS_ID}, {"source", source.string()}, {"target", "Scans"}}})
                .dump());
    });
    write_file(source / "scan.pdf", "scanned");
    set_modified(source / "scan.pdf", wall.now() - 2min);
    // Already in an upload folder, so it needs no import and shows whether uploads go on when the
    // import fails.
    const fs::path document = base / "FTPS" / "Out" / "Docs" / "a.pdf";
    write_file(document, "content of a.pdf");
    set_modified(document, wall.now() - 2min);
    // Read before the mount, which hides what the data folder held; it is written back into the
    // new file system below.
    const std::string user_ini = read_file(data / "user.ini");
    const auto disk = test::TmpfsMount::mount(data, "size=256k");
    // Mounting needs privileges an ordinary account lacks, so the test is skipped there, not
    // failed.
    if (!disk) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    write_file(data / "user.ini", user_ini);
    test::LogCapture logs;
    std::vector<std::optional<std::string>> troubles;
    engine = std::make_unique<HeadlessTarvel>(acme(), NullEngineFactory(), std::nullopt, wall);
    // Set before the start, so trouble in the very first status write would be recorded too. An
    // empty optional means that the status is written again.
    engine->on_status_trouble = [&](const std::optional<std::string>& trouble) {
        troubles.push_back(trouble);
    };
    // Starts while there is still room, so that the first failure falls into the pass under test.
    engine->start();
    write_file(data / "commands" / "upload_now", "");
    {
        // 1 MiB does not fit into 256 KiB: the stream takes what space there is and then fails
        // without throwing. The block closes the file before the engine runs.
        std::ofstream filler(data / "filler", std::ios::binary);
        filler << std::string(1024 * 1024, 'x');
    }

    engine->loop_once();
    engine->wait_for_commands();

    EXPECT_EQ(read_file(standin->archive_dir() / "Docs" / "a.pdf"), "content of a.pdf");
    EXPECT_EQ(read_file(source / "scan.pdf"), "scanned");
    EXPECT_TRUE(
        logs.has_prefix(log::Level::Error, "The mapped source folders could not be imported ("));
    // One entry, however many status writes fail during the pass. The assertion stops the test
    // before an empty vector is indexed.
    ASSERT_EQ(troubles.size(), 1U);
    ASSERT_TRUE(troubles[0].has_value());
    EXPECT_NE(troubles[0]->find("status.json cannot be written"), std::string::npos)
        << *troubles[0];
    EXPECT_NE(troubles[0]->find("Free space in the data folder"), std::string::npos)
        << *troubles[0];

    fs::remove(data / "filler");
    // Called directly, so the test need not wait for the next periodic write.
    engine->write_status();
    EXPECT_EQ(troubles.size(), 2U);
    EXPECT_FALSE(troubles.back().has_value());
    // The count was kept in memory while the disk was full. It is 1 for a.pdf alone, as scan.pdf
    // was not imported.
    EXPECT_EQ(json::parse(read_file(data / "status.json"))["last_cycle"]["success"], 1);
}

}  // namespace
}  // namespace tarvel::core
