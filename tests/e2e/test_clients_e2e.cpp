// Several clients side by side on one machine, driven only through the command line as
// an administrator would: each client added with its own upload root and a mapped
// source folder, signed in through the terminal sign-in, all services installed at
// once, documents uploaded by each client's own service to the reference backend, and
// the services stopped and removed again. Every service start costs seconds, so one
// test walks through the whole life.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/clients/service_control.hpp"
#include "core/runtime/edition.hpp"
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

constexpr int DOCUMENTS_PER_CLIENT = 4;

struct Client {
    std::string tag;
    std::string name;
    fs::path root;
    fs::path source;
    std::string id;       // given by --add-client
    std::string mapping;  // the identifier of its folder mapping, given by --list-folders

    std::string email() const { return tag + "@clients.example"; }
    // "<archive folder>/<name>" of every document of the client, as the backend files it.
    std::multiset<std::string> archived() const {
        const std::string imported = "Scans/Imported-" + mapping;
        return {"Docs/invoice-" + tag + ".pdf", "E-mail/mail-" + tag + ".pdf",
                imported + "/scan-" + tag + ".pdf", imported + "/sub/nested-" + tag + ".pdf"};
    }
    std::multiset<std::string> documents() const {
        std::multiset<std::string> names;
        for (const auto& path : archived()) {
            names.insert(fs::path(path).filename().string());
        }
        return names;
    }
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    return lines;
}

std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; std::getline(in, field, '\t');) {
        fields.push_back(field);
    }
    return fields;
}

// An isolated machine with the reference backend, whose address reaches every client
// through the settings template of the runtime folder, as an installation ships it.
class ClientsE2ETest : public testing::Test {
  protected:
    IsolatedMachine machine;
    Standin standin{{"--auto-confirm"}};
    ScopedEnv cert_file{"SSL_CERT_FILE", standin.ca_file().string()};
    ScopedEnv cert_dir{"SSL_CERT_DIR", std::nullopt};
    ScopedEnv resources{"TARVEL_RESOURCE_DIR", (machine.root() / "runtime").string()};
    fs::path legacy_root = machine.root() / "legacy";
    core::ServiceControl control{TARVEL_SERVER_EXE};
    std::vector<Client> clients{
        {"alpha", "Alpha Logistics", machine.root() / "alpha" / "uploads",
         machine.root() / "shares" / "alpha-scans", "", ""},
        {"beta", "Beta Notaries", machine.root() / "beta" / "uploads",
         machine.root() / "shares" / "beta-scans", "", ""},
    };

    void SetUp() override {
        const fs::path folder = machine.root() / "runtime" / "resources";
        write_file(folder / "core" / "config.ini",
                   "[SETTINGS]\nupload_url = " + standin.base_url() +
                       "\nupdate_url = " + standin.base_url() +
                       "\ndownload_url = " + standin.origin() + "\nallowed_extensions = pdf\n");
        fs::create_directory_symlink(fs::path(TARVEL_SOURCE_DIR) / "resources" / "locales",
                                     folder / "locales");
        // The legacy default client belongs to every registry, so the "-all" commands
        // run its service too; without a base_dir of its own it would watch the
        // machine's default upload root.
        write_file(machine.data_root() / "user.ini",
                   "[DIRECTORIES]\nbase_dir = " + legacy_root.string() + "\n");
    }

    void TearDown() override { remove_every_service(); }

    static ProcessResult server(const std::vector<std::string>& args) {
        return run_program(TARVEL_SERVER_EXE, args);
    }

    void add(Client& client) const {
        fs::create_directories(client.root);
        fs::create_directories(client.source);
        ProcessResult result = server({"--add-client", client.name, client.root.string()});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        ASSERT_FALSE(lines_of(result.out).empty());
        client.id = lines_of(result.out).back();
        ASSERT_TRUE(std::regex_match(client.id, std::regex("client-[0-9a-f]{16}"))) << client.id;

        result = server({"--add-folder", client.id, client.source.string(), "Scans"});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        result = server({"--list-folders", client.id});
        ASSERT_EQ(result.exit_code, 0) << result.err;
        const auto mappings = lines_of(result.out);
        ASSERT_EQ(mappings.size(), 1U) << result.out;
        const auto fields = fields_of(mappings.front());
        ASSERT_EQ(fields.size(), 3U) << mappings.front();
        EXPECT_EQ(fields[1], client.source.string());
        EXPECT_EQ(fields[2], "Scans");
        client.mapping = fields[0];

        result = run_with_input(TARVEL_SERVER_EXE, {"--client", client.id, "--auth-mode"},
                                client.email() + "\n");
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_NE(result.out.find("Signed in as " + client.email()), std::string::npos)
            << result.out;
    }

    // Written elsewhere and moved in whole, two minutes old: no cycle ever sees it
    // half-written or too fresh to import.
    void drop(const fs::path& path, const std::string& content) const {
        const fs::path draft = machine.root() / "drafts" / path.filename();
        write_file(draft, content);
        fs::last_write_time(draft, fs::file_time_type::clock::now() - 2min);
        fs::create_directories(path.parent_path());
        fs::rename(draft, path);
    }

    fs::path data(const Client& client) const {
        return machine.data_root() / "clients" / client.id;
    }

    json engine_status(const Client& client) const {
        const fs::path file = data(client) / "status.json";
        const json record = json::parse(fs::exists(file) ? read_file(file) : "", nullptr, false);
        return record.is_object() ? record : json::object();
    }

    std::optional<int> service_process(std::string_view id) const {
        return platform::query_service_status(core::get_service_name(core::ClientId(id)))
            .process_id;
    }

    // The --status --json records by client identifier.
    std::map<std::string, json> dashboard() const {
        const ProcessResult result = server({"--status", "--json"});
        EXPECT_EQ(result.exit_code, 0) << result.err;
        std::map<std::string, json> records;
        for (const auto& record : json::parse(result.out)) {
            records[record["id"].get<std::string>()] = record;
        }
        return records;
    }

    json uploads_received() { return standin.control(json::object())["uploads"]; }

    std::multiset<std::string> archive_files() const {
        const std::vector<std::string> files = files_below(standin.archive_dir());
        return {files.begin(), files.end()};
    }

    std::vector<std::string> every_service() const {
        std::vector<std::string> ids{std::string(core::MONITOR_CLIENT), "default"};
        for (const auto& client : clients) {
            ids.push_back(client.id);
        }
        return ids;
    }
};

TEST_F(ClientsE2ETest, TwoClientsUploadSideBySideFromInstallAllToRemoveAll) {
    for (auto& client : clients) {
        ASSERT_NO_FATAL_FAILURE(add(client));
    }
    ASSERT_NE(clients[0].id, clients[1].id);

    ProcessResult result = server({"--install-all-services"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const auto& id : every_service()) {
        EXPECT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::Running) << id;
    }
    // The monitor service runs from its own command line and logs into the global
    // folder, not into any client's.
    EXPECT_EQ(
        platform::query_service_config(core::get_service_name(core::ClientId(core::MONITOR_CLIENT)))
            .command_line,
        "\"" + std::string(TARVEL_SERVER_EXE) + "\" --monitoring-service");
    EXPECT_TRUE(wait_until([&] {
        return all_text_below(machine.data_root() / "global" / "logs")
                   .find("Logging initialized") != std::string::npos;
    }));
    // Each client's engine runs in its own service process.
    std::set<int> engine_processes;
    for (const auto& client : clients) {
        ASSERT_TRUE(wait_until([&] {
            const json status = engine_status(client);
            return status.value("state", "") == "idle" &&
                   status.value("pid", 0) == service_process(client.id).value_or(-1);
        })) << client.id
            << ": " << engine_status(client).dump();
        engine_processes.insert(engine_status(client)["pid"].get<int>());
        EXPECT_EQ(engine_status(client)["base_path"], client.root.string());
    }
    EXPECT_EQ(engine_processes.size(), clients.size());

    for (const auto& client : clients) {
        drop(client.source / ("scan-" + client.tag + ".pdf"), "scan of " + client.name);
        drop(client.source / "sub" / ("nested-" + client.tag + ".pdf"), "page of " + client.name);
        drop(client.root / "FTPS" / "Out" / "Docs" / ("invoice-" + client.tag + ".pdf"),
             "invoice of " + client.name);
        drop(client.root / "Upload Folders" / "E-mail" / ("mail-" + client.tag + ".pdf"),
             "mail of " + client.name);
    }
    for (const auto& client : clients) {
        write_file(core::get_commands_dir(core::ClientId(client.id)) / "upload_now", "");
    }

    const auto settled = [&] {
        for (const auto& client : clients) {
            const json status = engine_status(client);
            if (status.value("state", "") != "idle" ||
                status["statistics"].value("total_uploaded", 0) != DOCUMENTS_PER_CLIENT ||
                fs::exists(core::get_commands_dir(core::ClientId(client.id)) / "upload_now")) {
                return false;
            }
        }
        return true;
    };
    ASSERT_TRUE(wait_until(settled, 60s)) << engine_status(clients[0]).dump() << "\n"
                                          << engine_status(clients[1]).dump();

    // Every document reached the archive exactly once, filed under its own category and,
    // for imported ones, under its client's mapping.
    std::multiset<std::string> expected;
    for (const auto& client : clients) {
        const auto archived = client.archived();
        expected.insert(archived.begin(), archived.end());
    }
    std::multiset<std::string> received;
    for (const auto& upload : uploads_received()) {
        EXPECT_TRUE(upload["success"].get<bool>()) << upload.dump();
        received.insert(upload["folder"].get<std::string>() + "/" +
                        upload["name"].get<std::string>());
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(archive_files(), expected);

    for (const auto& client : clients) {
        SCOPED_TRACE(client.id);
        const std::string log = all_text_below(data(client) / "logs");
        // The importer moved the sources, and only those of its own client.
        EXPECT_TRUE(documents_below(client.source).empty());
        EXPECT_NE(
            log.find("Imported: " + (client.source / ("scan-" + client.tag + ".pdf")).string()),
            std::string::npos);
        // What remains below the root is the backup of the client's own documents.
        EXPECT_EQ(documents_below(client.root / "backup"), client.documents());
        EXPECT_EQ(documents_below(client.root), client.documents());
        EXPECT_EQ(engine_status(client)["email"], client.email());
        for (const auto& other : clients) {
            if (other.id != client.id) {
                EXPECT_EQ(log.find(other.root.string()), std::string::npos) << other.root;
                EXPECT_EQ(log.find(other.source.string()), std::string::npos) << other.source;
            }
        }
    }
    EXPECT_TRUE(documents_below(legacy_root).empty());

    auto records = dashboard();
    for (const auto& client : clients) {
        SCOPED_TRACE(client.id);
        ASSERT_EQ(records.count(client.id), 1U);
        const json& record = records[client.id];
        EXPECT_EQ(record["name"], client.name);
        EXPECT_EQ(record["service_state"], "running");
        EXPECT_EQ(record["status"], "Running");
        EXPECT_EQ(record["healthy"], true);
        EXPECT_EQ(record["signed_in"], true);
        EXPECT_EQ(record["reachable"], true);
        EXPECT_EQ(record["failed_files"], 0);
        EXPECT_TRUE(record["last_error"].is_null()) << record.dump();
    }
    ASSERT_EQ(records.count("default"), 1U);
    EXPECT_EQ(records["default"]["service_state"], "running");
    EXPECT_EQ(records["default"]["signed_in"], false);

    result = server({"--stop-all-services"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const auto& id : every_service()) {
        EXPECT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::Stopped) << id;
    }
    records = dashboard();
    for (const auto& client : clients) {
        EXPECT_EQ(engine_status(client)["state"], "stopped") << client.id;
        EXPECT_EQ(records[client.id]["service_state"], "stopped") << client.id;
        EXPECT_EQ(records[client.id]["status"], "Stopped") << client.id;
    }

    result = server({"--remove-all-services"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    for (const auto& id : every_service()) {
        EXPECT_EQ(control.query_state(core::ClientId(id)), core::ServiceState::NotInstalled) << id;
    }
    EXPECT_TRUE(platform::list_services().empty());
    records = dashboard();
    for (const auto& client : clients) {
        EXPECT_EQ(records[client.id]["service_state"], "not_installed") << client.id;
    }
    // Nothing was uploaded twice on the way down.
    EXPECT_EQ(uploads_received().size(), expected.size());
}

// An installer command works on the client that --client names and on no other, whatever
// client the environment of the command names: the other client's service and folder stay
// exactly as they were.
TEST(ClientOptionE2ETest, InstallAndRemoveChangeOnlyTheClientTheCommandLineNames) {
    IsolatedMachine machine;
    const ScopedEnv current("TARVEL_CLIENT_ID", "beta");
    const core::ServiceControl control(TARVEL_SERVER_EXE);
    const core::ClientId acme("acme");
    const core::ClientId beta("beta");
    control.install(beta, false);
    const fs::path beta_folder = machine.data_root() / "clients" / "beta";
    const platform::ServiceConfig beta_config = platform::query_service_config("BrovikTarvel-beta");
    const std::vector<std::string> beta_files = files_below(beta_folder);
    const auto beta_unchanged = [&](const std::string& step) {
        EXPECT_EQ(platform::query_service_config("BrovikTarvel-beta"), beta_config) << step;
        EXPECT_EQ(control.query_state(beta), core::ServiceState::Stopped) << step;
        EXPECT_EQ(files_below(beta_folder), beta_files) << step;
    };

    ProcessResult result =
        run_program(TARVEL_SERVER_EXE, {"--client", "acme", "--install-service"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(control.query_state(acme), core::ServiceState::Running);
    EXPECT_EQ(platform::query_service_config("BrovikTarvel-acme").command_line,
              "\"" + std::string(TARVEL_SERVER_EXE) + "\" --client acme --service");
    EXPECT_NE(
        all_text_below(machine.data_root() / "clients" / "acme" / "logs").find("Service created: "),
        std::string::npos);
    beta_unchanged("install");

    result = run_program(TARVEL_SERVER_EXE, {"--client", "acme", "--remove-service"});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(control.query_state(acme), core::ServiceState::NotInstalled);
    beta_unchanged("remove");
    remove_every_service();
}

}  // namespace
}  // namespace tarvel::test
