// Names that are not ASCII through whole upload cycles against the reference backend, on
// every system: under Wine against the backend that scripts/check-windows runs on the
// host, which the test shares with the run's other tests.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/path_text.hpp"
#include "core/runtime/config.hpp"
#include "core/signin/auth_app.hpp"
#include "core/upload/upload_cycle.hpp"
#include "core/upload/upload_manager.hpp"
#include "support/file_tree.hpp"
#include "support/http_backend.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using std::chrono::system_clock;
using Files = std::vector<std::string>;

// The file names of a tree, without their folders and without records.
Files names_in(const fs::path& folder) {
    Files names;
    for (const auto& file : test::files_below(folder)) {
        const std::string name = path_text(utf8_path(file).filename());
        if (name != "metadata.json" && !name.ends_with(".metadata") && !name.starts_with(".")) {
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The documents below the folder that do not lie in a folder of their own named after
// them (their name up to the first dot, then the time).
Files outside_own_folders(const fs::path& folder) {
    Files outside;
    for (const auto& file : test::files_below(folder)) {
        const fs::path path = utf8_path(file);
        const std::string name = path_text(path.filename());
        if (name != "metadata.json" && !path_text(path.parent_path().filename())
                                            .starts_with(name.substr(0, name.find('.')) + "_")) {
            outside.push_back(file);
        }
    }
    return outside;
}

class NonAsciiUploadCycle : public testing::Test {
  protected:
    test::HttpBackend backend;
    test::IsolatedMachine machine;
    const system_clock::time_point now =
        std::chrono::floor<std::chrono::seconds>(system_clock::now());
    const fs::path base = machine.root() / "Brovik";
    // A category and a refused name of this run's own: the backend may be shared.
    const std::string run = std::to_string(std::random_device{}());
    const std::string category = "Rechnungen \xC3\xA4 " + run;  // Rechnungen ä
    const std::string refused =
        "\xC3\x9C"
        "bersicht \xC3\x9F " +
        run + ".pdf";  // Übersicht ß
    std::unique_ptr<ConfigFact> config;
    std::unique_ptr<UploadManager> uploader;
    std::unique_ptr<AuthApp> auth;
    std::unique_ptr<UploadCycle> cycle;

    void SetUp() override {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->is_dev_mode = false;
        config->set("DIRECTORIES", "base_dir", path_text(base));
        config->set("SETTINGS", "allowed_extensions", "pdf");
        config->set("SETTINGS", "upload_url", backend.base_url());
        config->set("AUTH", "oauth_token", backend.token());
        config->save_config();
        backend.control({{"refuse", {{refused, "Unsupported document"}}}});
    }
    void TearDown() override { backend.control({{"refuse", {{refused, nullptr}}}}); }

    void build() {
        uploader = std::make_unique<UploadManager>(*config, [](std::chrono::seconds) {});
        auth = std::make_unique<AuthApp>(*config);
        cycle = std::make_unique<UploadCycle>(
            *config, *uploader, [this] { return auth->validate_token(); }, [this] { return now; });
    }

    fs::path document(const fs::path& path) {
        test::write_file(path, "content of " + path_text(path.filename()));
        fs::last_write_time(path, std::chrono::file_clock::from_sys(now - std::chrono::minutes(2)));
        return path;
    }
};

// The names keep their text through staging, the upload, the backup, the retries and
// the quarantine.
TEST_F(NonAsciiUploadCycle, NamesTravelThroughStagingUploadBackupAndQuarantine) {
    const Files accepted = {"\xC3\x89t\xC3\xA9 2024.pdf",    // Été 2024.pdf
                            "\xE6\x96\x87\xE6\xA1\xA3.pdf",  // 文档.pdf
                            "\xF0\x9F\x93\x84 scan.pdf"};    // 📄 scan.pdf
    const fs::path folder = base / "Upload Folders" / utf8_path(category);
    for (const auto& name : accepted) {
        document(folder / utf8_path(name));
    }
    document(folder / utf8_path(refused));
    build();

    const CycleReport first = cycle->run({});
    EXPECT_EQ(first.accepted, 3);
    EXPECT_EQ(first.failed, 1);
    Files sorted = accepted;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(test::files_below(backend.archive_dir() / utf8_path(category)), sorted);
    EXPECT_EQ(names_in(base / "backup"), sorted);
    EXPECT_EQ(outside_own_folders(base / "backup"), Files{});
    for (const auto& file : test::files_below(base / "backup")) {
        if (utf8_path(file).filename() == "metadata.json") {
            const json record = json::parse(test::read_file(base / "backup" / utf8_path(file)));
            const std::string original = record["original_path"];
            EXPECT_TRUE(std::any_of(accepted.begin(), accepted.end(), [&](const auto& name) {
                return original == path_text(folder / utf8_path(name));
            })) << original;
        }
    }
    EXPECT_EQ(test::files_below(folder), (Files{"retry1__" + refused}));

    for (int round = 1; round < 4; ++round) {
        cycle->run({});
    }
    const fs::path quarantine = base / "System" / "Failed";
    EXPECT_EQ(names_in(quarantine), (Files{refused}));
    EXPECT_EQ(outside_own_folders(quarantine), Files{});
    for (const auto& file : test::files_below(quarantine)) {
        if (utf8_path(file).filename() == "metadata.json") {
            const json record = json::parse(test::read_file(quarantine / utf8_path(file)));
            EXPECT_EQ(record["original_path"], path_text(folder / utf8_path(refused)));
        }
    }
    EXPECT_EQ(cycle->retry_failed_uploads(), 1);
    EXPECT_EQ(test::files_below(folder), (Files{"retry3__" + refused}));
}

}  // namespace
}  // namespace tarvel::core
