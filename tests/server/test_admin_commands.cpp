// Administration on the command line, in-process against the real registry and the
// real service supervisor of an isolated machine.
#include "platforms/base/time_zone.hpp"
#include "server/admin_commands.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "core/upload/file_processor.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::server {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using std::chrono::system_clock;

// What one command left behind. An empty status means the arguments were not an administration
// command, which differs from status 0, a command that succeeded.
struct Outcome {
    std::optional<int> status;
    std::string out;
    std::string err;
};

// Runs a command in this process and captures both streams. The client of the environment is
// passed as a function, not as a value worked out beforehand.
Outcome admin(const std::vector<std::string>& args) {
    std::ostringstream out;
    std::ostringstream err;
    Outcome outcome;
    outcome.status = run_admin_command(args, core::ClientId::from_environment, out, err);
    outcome.out = out.str();
    outcome.err = err.str();
    return outcome;
}

// Splits at line ends without keeping them: "a\nb\n" gives two rows, and empty text gives none
// rather than one empty row. The row counts in the tests rely on this.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// "2024-05-14T09:30:12" for the local time of the moment.
std::string local_iso(system_clock::time_point time) {
    // The date takes ten characters, as in 2024-05-14, so index 10 is the separator before the
    // time. Replacing it gives the form that the status records and the status output use.
    std::string text = format_timestamp(platform::to_local(time));
    text[10] = 'T';
    return text;
}

// Each test gets a machine of its own with a default client already on it, so a listing starts
// with that client and added ones follow from row 1 on. The helpers prepare state on disk or in
// the service manager, and admin() then runs the command under test.
class AdminCommandsTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    // Both spellings of the development switch are cleared, so a value set in the developer's
    // shell cannot change the outcome.
    test::ScopedEnv no_dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    test::ScopedEnv no_dev_mode_alias{"DEV_MODE", std::nullopt};
    test::TempDir places;

    // The legacy default client gets an upload root of its own, so listing it never
    // creates the machine's default root.
    void SetUp() override {
        test::write_file(machine.data_root() / "user.ini",
                         "[DIRECTORIES]\nbase_dir = " + place("legacy").string() + "\n");
    }

    // No supervisor outlives the test, whatever it left behind.
    void TearDown() override {
        // Walks the clients still registered at the end; one that a test removed has already lost
        // its service through the command. The catch is inside the loop, so a client whose removal
        // fails does not keep the others from being cleaned up.
        for (const auto& client : core::AccountRegistry().accounts()) {
            try {
                core::ServiceControl().remove(core::ClientId(client.id));
            } catch (const std::exception&) {
            }
        }
    }

    fs::path place(const std::string& name) const {
        const fs::path path = places / name;
        fs::create_directories(path);
        // Resolves symbolic links in the temporary path, because the tests compare this text with
        // the roots and folders that the commands print.
        return fs::weakly_canonical(path);
    }
    // Adds a client whose upload folder bears its name and returns the identifier, which is the
    // first output line without its line end. A failed addition is reported but does not stop the
    // calling test.
    std::string add_client(const std::string& name) {
        const Outcome added = admin({"--add-client", name, place(name).string()});
        EXPECT_EQ(added.status, 0) << added.err;
        return added.out.substr(0, added.out.find('\n'));
    }
    static std::string state(const std::string& id) {
        return std::string(
            core::state_name(core::ServiceControl().query_state(core::ClientId(id))));
    }
    // Puts a token into the client's settings by loading, changing and rewriting the file, so the
    // settings that the registry stored there survive.
    static void store_token(const std::string& id, const std::string& token) {
        const fs::path file = core::get_server_data_dir(core::ClientId(id)) / "user.ini";
        core::IniDocument settings = core::IniDocument::load(file);
        settings.set("AUTH", "oauth_token", token);
        test::write_file(file, settings.to_string());
    }
    // Stands in for the engine's own report: the status command reads this file, so a test can
    // choose the heartbeat and flags without a real engine.
    static void write_status(const std::string& id, const json& record) {
        test::write_file(core::get_status_file(core::ClientId(id)), record.dump(2));
    }
};

TEST_F(AdminCommandsTest, OtherOptionsAreLeftToTheirRoles) {
    EXPECT_EQ(admin({}).status, std::nullopt);
    EXPECT_EQ(admin({"--console"}).status, std::nullopt);
    // --json merely modifies another command, so on its own it does not make the call an
    // administration command.
    EXPECT_EQ(admin({"--json"}).status, std::nullopt);
}

TEST_F(AdminCommandsTest, WrongOperandCountsPrintTheUsage) {
    // Each case pairs the arguments with the usage text that follows the program name. The clients
    // named here do not exist, yet the usage is printed, so the operand count is checked before
    // the client is looked up. In the --add-folder case --json does not pass for the missing third
    // operand.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--list-clients", "extra"}, "--list-clients"},
        {{"--add-client", "Acme"}, "--add-client <name> <upload root>"},
        {{"--add-client", "Acme", "/srv/a", "/srv/b"}, "--add-client <name> <upload root>"},
        {{"--rename-client", "client-1"}, "--rename-client <client id> <name>"},
        {{"--remove-client"}, "--remove-client <client id>"},
        {{"--add-folder", "client-1", "/in", "--json"},
         "--add-folder <client id> <source folder> <upload folder>"},
        {{"--remove-folder", "client-1"}, "--remove-folder <client id> <mapping id>"},
        {{"--list-folders"}, "--list-folders <client id>"},
        {{"--status", "acme"}, "--status [--json]"},
    };
    for (const auto& [args, usage] : cases) {
        SCOPED_TRACE(args.front());
        const Outcome outcome = admin(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, "Usage: brovik-tarvel-server " + usage + "\n");
        EXPECT_EQ(outcome.out, "");
    }
    // A refused command must not even create the registry file.
    EXPECT_FALSE(fs::exists(core::AccountRegistry().path()));
}

TEST_F(AdminCommandsTest, AddedClientIsListedWithAStoppedService) {
    const Outcome added = admin({"--add-client", " Acme Corp ", place("acme").string()});
    ASSERT_EQ(added.status, 0) << added.err;
    // Cuts the final line end off the output. The pattern below includes that line end, so it also
    // proves that nothing but the identifier was printed.
    const std::string id = added.out.substr(0, added.out.size() - 1);
    EXPECT_TRUE(std::regex_match(added.out, std::regex("client-[0-9a-f]{16}\n")));
    EXPECT_EQ(state(id), "stopped");
    // The default client is in the registry without having a service, while adding a client
    // installs one that stays stopped.
    EXPECT_EQ(state("default"), "not_installed");

    const Outcome listed = admin({"--list-clients"});
    EXPECT_EQ(listed.status, 0);
    const auto rows = lines(listed.out);
    // A row holds identifier, name, upload root and service state, separated by tabs. The name was
    // given with blanks around it and is listed without them.
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_TRUE(rows[0].starts_with("default\tExisting account\t/")) << rows[0];
    EXPECT_TRUE(rows[0].ends_with("\tnot_installed")) << rows[0];
    EXPECT_EQ(rows[1], id + "\tAcme Corp\t" + place("acme").string() + "\tstopped");
}

// A listing only reads: a legacy client without settings keeps having none.
TEST_F(AdminCommandsTest, ListingCreatesNoSettingsFile) {
    // Removes the file that SetUp wrote, so the default client has no configured root and the
    // listing must work one out without saving it.
    fs::remove(machine.data_root() / "user.ini");
    const Outcome listed = admin({"--list-clients"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(lines(listed.out).size(), 1U);
    EXPECT_TRUE(lines(listed.out)[0].starts_with("default\tExisting account\t/")) << listed.out;
    EXPECT_FALSE(fs::exists(machine.data_root() / "user.ini"));
    // A lock file would show that the listing had opened the settings for writing.
    EXPECT_FALSE(fs::exists(machine.data_root() / "user.ini.lock"));
}

TEST_F(AdminCommandsTest, RenameReachesTheServiceDisplayName) {
    const std::string id = add_client("acme");
    const Outcome renamed = admin({"--rename-client", id, "Beta Archive"});
    EXPECT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_EQ(lines(admin({"--list-clients"}).out)[1],
              id + "\tBeta Archive\t" + place("acme").string() + "\tstopped");
    // Asks the service manager itself, since the registry could hold the new name while the
    // installed service still showed the old one.
    const std::string display =
        platform::query_service_config(core::get_service_name(core::ClientId(id))).display_name;
    EXPECT_NE(display.find("Beta Archive"), std::string::npos) << display;
}

TEST_F(AdminCommandsTest, FolderMappingsAreAddedListedAndRemoved) {
    const std::string id = add_client("acme");
    const fs::path scans = place("scanner");
    ASSERT_EQ(admin({"--add-folder", id, scans.string(), "Scans"}).status, 0);
    ASSERT_EQ(admin({"--add-folder", id, place("erp").string(), "Integrations/Stratech"}).status,
              0);

    const auto listed = lines(admin({"--list-folders", id}).out);
    ASSERT_EQ(listed.size(), 2U);
    // The match keeps iterators into listed[0] instead of copies of the text, so listed must stay
    // alive and unchanged for as long as first is used.
    const std::smatch first = [&] {
        std::smatch match;
        std::regex_match(listed[0], match, std::regex("([0-9a-f]{32})\t(.*)\t(.*)"));
        return match;
    }();
    // Four entries are the whole match and its three groups: mapping identifier, source folder and
    // upload folder. A row that does not fit leaves the match empty, and the test ends here before
    // reading groups that are not there.
    ASSERT_EQ(first.size(), 4U) << listed[0];
    EXPECT_EQ(first[2], scans.string());
    EXPECT_EQ(first[3], "Scans");
    EXPECT_TRUE(listed[1].ends_with(place("erp").string() + "\tIntegrations/Stratech"));

    // Removal goes by the 32-digit identifier from the listing and not by folder, so the listing
    // is where a caller gets it.
    EXPECT_EQ(admin({"--remove-folder", id, first[1]}).status, 0);
    EXPECT_EQ(lines(admin({"--list-folders", id}).out), std::vector<std::string>{listed[1]});
}

TEST_F(AdminCommandsTest, RefusalsPrintTheRegistryTextAndChangeNothing) {
    const std::string id = add_client("acme");
    // Snapshots taken after the client was added, to be compared once all refusals are through.
    const std::string before = test::read_file(core::AccountRegistry().path());
    const std::string mappings_before = admin({"--list-folders", id}).out;
    const std::string data = core::get_server_root().string();
    // The cases cover blank and malformed names, overlapping or relative folders and unknown
    // clients. client-0000000000000000 is well formed but not registered, so it gets as far as the
    // lookup, while Acme already fails as an identifier. The wording for an unknown client depends
    // on the command: removing says it no longer exists, the others say it is unknown.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--add-client", " ", place("b").string()}, "Enter a client name."},
        {{"--add-client", "Beta", data + "/beta"},
         "Upload folders cannot overlap the protected settings folder."},
        {{"--add-client", "Beta", place("acme").string() + "/inner"},
         "Upload folder overlaps client acme."},
        {{"--add-client", "Beta", "relative/path"},
         "Choose an absolute local path or a UNC network path."},
        {{"--rename-client", id, "Tab\there"}, "Enter a client name without control characters."},
        {{"--rename-client", "client-0000000000000000", "Beta"}, "Unknown client."},
        {{"--remove-client", "client-0000000000000000"}, "This client no longer exists."},
        {{"--add-folder", id, place("in").string(), "NoSuchFolder"},
         "Choose a standard upload folder."},
        {{"--add-folder", id, place("acme").string() + "/sub", "Scans"},
         "A source folder cannot overlap any client upload root."},
        {{"--add-folder", "client-0000000000000000", place("in").string(), "Scans"},
         "Unknown client."},
        {{"--list-folders", "Acme"}, "Invalid client identifier"},
        {{"--remove-folder", "client-0000000000000000", "abc"}, "Unknown client."},
    };
    for (const auto& [args, refusal] : cases) {
        SCOPED_TRACE(args.front() + " " + args[1]);
        const Outcome outcome = admin(args);
        EXPECT_EQ(outcome.status, 1);
        EXPECT_EQ(outcome.err, refusal + "\n");
        EXPECT_EQ(outcome.out, "");
    }
    EXPECT_EQ(test::read_file(core::AccountRegistry().path()), before);
    EXPECT_EQ(admin({"--list-folders", id}).out, mappings_before);
    // Looking up an unknown client must not leave a data folder for it behind.
    EXPECT_FALSE(fs::exists(core::get_server_root() / "clients" / "client-0000000000000000"));
}

TEST_F(AdminCommandsTest, RemovedClientLosesItsServiceAndKeepsItsData) {
    const std::string id = add_client("acme");
    const std::string kept = add_client("beta");
    // Its service runs, so the removal has to stop it first.
    core::ServiceControl(TARVEL_TEST_SERVICE_EXE).install(core::ClientId(id));
    // Stops the test here if the service is not running, since the removal would then prove
    // nothing about stopping it.
    ASSERT_EQ(state(id), "running");

    const Outcome removed = admin({"--remove-client", id});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(state(id), "not_installed");
    EXPECT_EQ(state(kept), "stopped");
    // Removal takes away the registration and the service; the settings stay on disk.
    EXPECT_TRUE(fs::exists(core::get_server_root() / "clients" / id / "user.ini"));
    const auto rows = lines(admin({"--list-clients"}).out);
    ASSERT_EQ(rows.size(), 2U);
    EXPECT_TRUE(rows[1].starts_with(kept + "\t"));
}

// Both services run, so the difference in the result comes from the records written below: a
// heartbeat five seconds old against one ten minutes old. The default client, without a service,
// serves as the third kind.
TEST_F(AdminCommandsTest, StatusTellsHealthyFromNotRespondingClients) {
    const std::string healthy = add_client("healthy");
    const std::string stale = add_client("stale");
    for (const auto& id : {healthy, stale}) {
        core::ServiceControl(TARVEL_TEST_SERVICE_EXE).install(core::ClientId(id));
    }
    // Given to the healthy client alone, so signed_in is expected to be true for it and false for
    // the stale one.
    store_token(healthy, "dpapi:stored");
    // Taken once and reused, because the expected texts contain this moment to the second and a
    // later reading could differ.
    const auto now = system_clock::now();
    const json cycle = {{"finished_at", local_iso(now)}, {"success", 3}, {"failed", 1}};
    write_status(healthy, {{"heartbeat", local_iso(now - std::chrono::seconds(5))},
                           {"state", "idle"},
                           {"server_reachable", true},
                           {"auth_valid", true},
                           {"schedule_enabled", true},
                           {"next_upload_time", "10:15"},
                           {"last_cycle", cycle},
                           {"failed_files", 1},
                           {"last_error", "1 document(s) could not be uploaded."}});
    write_status(stale, {{"heartbeat", local_iso(now - std::chrono::minutes(10))},
                         {"state", "idle"},
                         {"server_reachable", false},
                         {"auth_valid", false},
                         {"next_upload_time", "10:15"}});

    const Outcome outcome = admin({"--status", "--json"});
    ASSERT_EQ(outcome.status, 0) << outcome.err;
    const json clients = json::parse(outcome.out);
    ASSERT_TRUE(clients.is_array());
    ASSERT_EQ(clients.size(), 3U);
    // The extra parentheses keep the macro from splitting the braced list at its commas. As json
    // is the ordered variant here, the order of the keys is compared too. Without a service or a
    // record the client counts as reachable, with no failed files and null for what is not known.
    EXPECT_EQ(clients[0], (json{{"id", "default"},
                                {"name", "Existing account"},
                                {"service_state", "not_installed"},
                                {"status", "Not installed"},
                                {"healthy", false},
                                {"signed_in", false},
                                {"reachable", true},
                                {"last_cycle", nullptr},
                                {"failed_files", 0},
                                {"last_error", nullptr},
                                {"next_upload", nullptr}}));
    EXPECT_EQ(clients[1], (json{{"id", healthy},
                                {"name", "healthy"},
                                {"service_state", "running"},
                                {"status", "Running"},
                                {"healthy", true},
                                {"signed_in", true},
                                {"reachable", true},
                                {"last_cycle", cycle},
                                {"failed_files", 1},
                                {"last_error", "1 document(s) could not be uploaded."},
                                {"next_upload", "10:15"}}));
    // Without a fresh heartbeat the engine's own flags are not trusted.
    EXPECT_EQ(clients[2]["status"], "Running, not responding yet");
    EXPECT_EQ(clients[2]["healthy"], false);
    // The stale record says the server is unreachable, yet true is expected, the same answer as
    // for a client without a record. Its upload time of 10:15 is dropped in the same way.
    EXPECT_EQ(clients[2]["reachable"], true);
    EXPECT_EQ(clients[2]["signed_in"], false);
    EXPECT_EQ(clients[2]["next_upload"], nullptr);

    const Outcome text = admin({"--status"});
    ASSERT_EQ(text.status, 0);
    // Searched for as one piece, so the order of the lines and the alignment of the values count
    // as well. The last cycle line joins three fields of the record: the finishing time, success 3
    // and failed 1.
    const std::string block = healthy + "  healthy\n" +
                              "  service       running\n"
                              "  status        Running\n"
                              "  healthy       yes\n"
                              "  signed in     yes\n"
                              "  reachable     yes\n"
                              "  last cycle    " +
                              local_iso(now) +
                              ": 3 uploaded, 1 failed\n"
                              "  failed files  1\n"
                              "  last error    1 document(s) could not be uploaded.\n"
                              "  next upload   10:15\n";
    EXPECT_NE(text.out.find(block), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  status        Running, not responding yet\n"), std::string::npos);
}

TEST_F(AdminCommandsTest, StatusOfAnEmptyRegistry) {
    const std::string id = add_client("acme");
    // The default client can be removed like any other, which is the way to reach a registry
    // without clients.
    ASSERT_EQ(admin({"--remove-client", "default"}).status, 0);
    ASSERT_EQ(admin({"--remove-client", id}).status, 0);
    // The three outputs differ on purpose for their readers: a sentence for people, an empty array
    // that still parses, and no rows at all for the listing.
    EXPECT_EQ(admin({"--status"}).out, "No clients configured\n");
    EXPECT_EQ(admin({"--status", "--json"}).out, "[]\n");
    EXPECT_EQ(admin({"--list-clients"}).out, "");
}

}  // namespace
}  // namespace tarvel::server
