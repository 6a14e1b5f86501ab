// A working folder of a running client service swapped for a symbolic link to a folder
// of old files elsewhere: the service, running as root, must neither take files from
// there nor put documents there, and must say so where an administrator looks.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/clients/service_control.hpp"
#include "core/runtime/config.hpp"
#include "e2e/e2e_support.hpp"
#include "support/child_process.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr const char* TOKEN = "e2e-roots-token-0123456789";

// Every entry below the folder, links not followed: its kind, content and time.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = entry.path().lexically_relative(folder).string();
        // Only regular files carry their time, which catches a file rewritten with the same
        // content. Links and folders get 0, and a folder is recorded by its presence alone.
        const auto time = entry.symlink_status().type() == fs::file_type::regular
                              ? fs::last_write_time(entry.path()).time_since_epoch().count()
                              : 0;
        entries[relative] = entry.is_regular_file()
                                ? "file " + std::to_string(time) + " " + read_file(entry.path())
                                : "folder";
    }
    return entries;
}

// Local date such as 2001-02-03, used both as the name of a quarantine day folder and as the start
// of a record's quarantine_time, so the two agree.
std::string today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::ostringstream text;
    text << std::put_time(&local, "%Y-%m-%d");
    return text.str();
}

// Members are built in the order written, and later ones use earlier ones: the certificate
// variable needs the running server, and the paths need the machine's root. TearDown runs before
// any of them is destroyed, so the service is removed while its folders and environment still
// exist.
class WorkingRootsE2ETest : public testing::Test {
  protected:
    IsolatedMachine machine;
    ScopedEnv client{"TARVEL_CLIENT_ID", "acme"};
    Standin standin{{"--token", TOKEN}};
    ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
    fs::path base = machine.root() / "Brovik";
    fs::path data = machine.data_root() / "clients" / "acme";
    fs::path source = base / "FTPS" / "Out" / "Docs";
    core::ServiceControl control{TARVEL_SERVER_EXE};

    // Runs after a failed ASSERT too, so a service installed by a broken test does not stay
    // behind. An exception becomes an ordinary test failure with its message.
    void TearDown() override {
        try {
            control.remove("acme");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "The service could not be removed: " << e.what();
        }
    }

    // Has to run before the service is installed. With pdf as the one allowed extension, a .txt
    // file in the source folder counts as unsupported, which the "unsupported tree" case relies
    // on.
    void configure() const {
        write_file(data / "user.ini", "[DIRECTORIES]\nbase_dir = " + base.string() +
                                          "\n\n[SETTINGS]\nupload_url = " + standin.base_url() +
                                          "\ndownload_url = " + standin.origin() +
                                          "\nallowed_extensions = pdf\n");
        core::ConfigFact settings;
        settings.set("AUTH", "oauth_token", TOKEN);
        settings.save_config();
    }

    // Old files laid out as each working folder holds them: loose, by category, as
    // staging below System, as quarantine (of today, with records) at the top and below
    // System, and one that is no document.
    static void lay_out_old_files(const fs::path& outside, const fs::path& source) {
        // The time is set after the write, because writing would bring it back to now.
        const auto old = [](const fs::path& path, const std::string& text) {
            write_file(path, text);
            fs::last_write_time(path, fs::file_time_type::clock::now() - 2h);
        };
        // For "old-failed" this gives Docs/old-failed_12-00-00_000000 below the day folder,
        // holding old-failed.pdf and its metadata.json. The record names the real source folder as
        // the origin, so a retry that accepted it would have somewhere to put the file back.
        const auto quarantined = [&](const fs::path& day, const std::string& name) {
            const fs::path folder = day / "Docs" / (name + "_12-00-00_000000");
            old(folder / (name + ".pdf"), "old quarantined " + name);
            old(folder / "metadata.json",
                json{{"filename", name + ".pdf"},
                     {"original_path", (source / (name + ".pdf")).string()},
                     {"quarantine_time", today() + " 12:00:00.000000"},
                     {"retry_count", 3},
                     {"reason", "upload_failed"}}
                    .dump(2));
        };
        // Every name laid out here starts with "old-"; the test recognises a leaked file at the
        // backend by that prefix.
        old(outside / "old-loose.pdf", "old loose");
        old(outside / "old-note.txt", "old note");
        old(outside / "Docs" / "old-category.pdf", "old category");
        old(outside / "temp" / "Docs" / "old-staged.pdf", "old staged");
        quarantined(outside / today(), "old-failed");
        quarantined(outside / "Failed" / today(), "old-system-failed");
    }

    // A missing, empty or half-written file gives an empty object instead of an exception, so
    // callers can poll while the service is writing.
    json status() const {
        std::ifstream in(data / "status.json", std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        const json record = json::parse(text.str(), nullptr, false);
        return record.is_discarded() ? json::object() : record;
    }

    std::string last_error() const {
        const json record = status();
        return record.contains("last_error") && record["last_error"].is_string()
                   ? record["last_error"].get<std::string>()
                   : "";
    }

    // The file's name is the command and its content is empty. The test takes the file's
    // disappearance as the sign that the service has picked it up.
    void request(const std::string& name) const { write_file(data / "commands" / name, ""); }

    void document(const std::string& name) const {
        write_file(source / name, "content of " + name);
    }
};

struct Root {
    std::string name;
    // Below the base folder.
    fs::path folder;
    // What sends the engine there, with the link in place.
    std::function<void()> exercise;
};

TEST_F(WorkingRootsE2ETest, EveryWorkingRootSwappedForALinkIsRefusedVisiblyAndNothingMoves) {
    configure();
    ProcessResult result =
        run_program(TARVEL_SERVER_EXE, {"--client", "acme", "--install-service"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    ASSERT_TRUE(wait_until([&] { return status().value("state", "") == "idle"; }));

    const auto upload = [&] { request("upload_now"); };
    // Each action runs after the swap. The source folder case therefore only asks for an upload:
    // calling document() there would write through the link into the outside folder and spoil the
    // comparison.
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
             // The server refuses this one document, so the upload fails and the engine needs the
             // quarantine folder; retry_failed then makes it look there for old entries.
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
        // Named after the last path part, so System/temp becomes aside-temp. A new root must not
        // share its last part with another one, or the two would collide.
        const fs::path aside = machine.root() / ("aside-" + root.folder.filename().string());
        const fs::path outside = machine.root() / ("outside-" + root.folder.filename().string());
        // Some roots may not exist yet, and the rename below needs a folder to move.
        fs::create_directories(real);
        lay_out_old_files(outside, source);
        const auto before = snapshot(outside);
        fs::rename(real, aside);
        fs::create_directory_symlink(outside, real);

        root.exercise();
        // Contains the full path, so an error left by the previous root cannot satisfy the wait:
        // "System/temp is a symbolic link" does not match "System is a symbolic link".
        const std::string refusal = real.string() + " is a symbolic link and is not followed";
        // The error alone could appear in the middle of a pass. Waiting also for the commands to
        // be gone and the state to be idle means the snapshot is compared after the work has
        // ended.
        EXPECT_TRUE(wait_until([&] {
            return last_error().find(refusal) != std::string::npos &&
                   !fs::exists(data / "commands" / "upload_now") &&
                   !fs::exists(data / "commands" / "retry_failed") &&
                   status().value("state", "") == "idle";
        })) << last_error();

        // Equality covers both directions: a file taken away is a missing entry, and a document
        // put there is an extra one.
        EXPECT_EQ(snapshot(outside), before);
        for (const auto& name : documents_below(standin.archive_dir())) {
            EXPECT_FALSE(name.starts_with("old-")) << name << " reached the backend";
        }
        EXPECT_NE(all_text_below(data / "logs").find(refusal), std::string::npos);
        EXPECT_NE(all_text_below(data / "error-events").find(refusal), std::string::npos);

        // Removes the link itself, not the folder behind it. This must come first, since a folder
        // cannot be renamed onto a link.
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
        // At least one, not exactly one, because a document can be in the archive and below the
        // base folder at once.
        EXPECT_GE(kept.count(name), 1U) << name;
    }
}

}  // namespace
}  // namespace tarvel::test
