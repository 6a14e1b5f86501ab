/*
 * Checks how clients are registered in accounts.json and how a client's user.ini holds its upload
 * root and folder mappings. The tests run on an isolated data folder and a temporary tree, and
 * look both at what the registry returns and at the files it leaves behind. The overlap fixtures
 * first register one client with a root and a source, then try tables of candidate paths against
 * them. Refusals are compared by their text, often together with a check that the stored files did
 * not change. The last tests cover registries that cannot be read and two processes that add
 * clients at once.
 */
#include "core/clients/account_registry.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/runtime/folder_paths.hpp"
#include "core/runtime/ini.hpp"
#include "platforms/base/file_lock.hpp"
#include "support/child_process.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::read_file;
using test::refusal;
using test::ScopedEnv;
using test::write_file;

const std::string NOT_ABSOLUTE = "Choose an absolute local path or a UNC network path.";

// Members are built in the order of their declaration, so the isolated machine and the environment
// settings exist before the registry does, and they are destroyed after it.
class AccountRegistryTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    ScopedEnv resources{"TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR};
    ScopedEnv dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv other_dev_mode{"DEV_MODE", std::nullopt};
    test::TempDir folders;
    AccountRegistry registry;

    // Canonical, because the temporary folder may itself lie behind a link.
    fs::path tmp() const { return fs::canonical(folders.path()); }
    // The root of the default client, handed to the registry by the caller. The fixture does not
    // create the folder, yet the overlap tables expect it to count as taken.
    fs::path legacy_root() const { return tmp() / "legacy"; }
    fs::path registry_file() const { return machine.data_root() / "accounts.json"; }
    // The default client's settings lie directly in the data folder, those of another client in a
    // folder named after its identifier: "acme" gives clients/acme/user.ini.
    fs::path user_ini(const std::string& id) const {
        return id == "default" ? machine.data_root() / "user.ini"
                               : machine.data_root() / "clients" / id / "user.ini";
    }
    // Loads the file again on each call, so a test sees what was stored and not what the registry
    // holds in memory. An absent key gives "<missing>", which is not JSON and therefore makes
    // mappings() throw.
    std::string on_disk(const std::string& id, std::string_view section,
                        std::string_view key) const {
        return IniDocument::load(user_ini(id)).get(section, key).value_or("<missing>");
    }
    json mappings(const std::string& id) const {
        return json::parse(on_disk(id, "DIRECTORIES", "folder_mappings"));
    }
    // Writes past the registry's own checks, so a test can store records that add() would not
    // produce. The text is compact, while the registry itself writes with an indent of two.
    void write_registry(const json& records) const {
        write_file(registry_file(), json{{"version", 1}, {"accounts", records}}.dump());
    }
};

TEST_F(AccountRegistryTest, WithoutARegistryFileOnlyTheLegacyDefaultClientExists) {
    EXPECT_EQ(registry.accounts(), (std::vector<ClientRecord>{{"default", "Existing account"}}));
    EXPECT_EQ(registry.find("default"), (ClientRecord{"default", "Existing account"}));
    EXPECT_EQ(registry.find("acme"), std::nullopt);
    // Reading must not create the file: the default client is reported without being stored.
    EXPECT_FALSE(fs::exists(registry_file()));
}

// Once the file exists, the default client is no longer implied. The first add must therefore
// store its record as well, or the existing client would vanish from the list; its root goes to
// its own user.ini.
TEST_F(AccountRegistryTest, TheFirstAddRecordsTheLegacyClientFirstWithItsRoot) {
    const ClientRecord added = registry.add("  Acme Corp \t", tmp() / "acme", legacy_root());

    EXPECT_TRUE(std::regex_match(added.id, std::regex("client-[0-9a-f]{16}"))) << added.id;
    EXPECT_EQ(added.name, "Acme Corp");
    EXPECT_EQ(registry.accounts(),
              (std::vector<ClientRecord>{{"default", "Existing account"}, added}));
    EXPECT_EQ(on_disk("default", "DIRECTORIES", "base_dir"), legacy_root().string());
    // Comparing text rather than parsed JSON also fixes the order of the keys and the indent.
    EXPECT_EQ(read_file(registry_file()), json({{"version", 1},
                                                {"accounts",
                                                 {{{"id", "default"}, {"name", "Existing account"}},
                                                  {{"id", added.id}, {"name", "Acme Corp"}}}}})
                                              .dump(2));
}

TEST_F(AccountRegistryTest, AddWritesTheNewClientsSettingsWithExactlyItsOwnKeys) {
    // The empty last component gives the path a trailing separator, which base_dir below must not
    // have. The whole file is compared, so an extra or missing key fails too.
    const ClientRecord added = registry.add("Acme", tmp() / "acme" / "", legacy_root(), "nl");

    EXPECT_EQ(read_file(user_ini(added.id)),
              "[AUTH]\n"
              "oauth_token = \n"
              "email = \n"
              "profiletimestamp = \n"
              "\n"
              "[DIRECTORIES]\n"
              "base_dir = " +
                  (tmp() / "acme").string() +
                  "\n"
                  "folder_mappings = []\n"
                  "\n"
                  "[SETTINGS]\n"
                  "language = nl\n"
                  "\n"
                  "[SERVICE]\n"
                  "account = \n"
                  "\n");
}

// A file with an empty list is not the same as no file: the default client is not implied here,
// and a later add must not bring it back.
TEST_F(AccountRegistryTest, AnExplicitEmptyRegistryStaysWithoutTheLegacyClient) {
    write_registry(json::array());
    EXPECT_TRUE(registry.accounts().empty());
    EXPECT_EQ(registry.find("default"), std::nullopt);

    const ClientRecord added = registry.add("Acme", tmp() / "acme", legacy_root());
    EXPECT_EQ(registry.accounts(), std::vector<ClientRecord>{added});
    EXPECT_FALSE(fs::exists(machine.data_root() / "user.ini"));

    // Removing the last client has to leave an empty list. Deleting the file instead would make
    // the default client appear again.
    registry.remove(added.id, [](const ClientId&) {});
    EXPECT_EQ(read_file(registry_file()), "{\n  \"version\": 1,\n  \"accounts\": []\n}");
    EXPECT_TRUE(registry.accounts().empty());
}

TEST_F(AccountRegistryTest, AddRefusesABlankName) {
    EXPECT_EQ(refusal([&] { registry.add(" \t ", tmp() / "acme", legacy_root()); }),
              "Enter a client name.");
    EXPECT_FALSE(fs::exists(registry_file()));
}

// One client "Acme" with its root and one mapped source, beside the legacy default
// client whose root the caller passes.
class OverlapTest : public AccountRegistryTest {
  protected:
    // Registers the owners that the tables test against. The client comes first because adding the
    // folder needs its generated identifier.
    void SetUp() override {
        fs::create_directories(tmp() / "clients" / "data");
        fs::create_directories(tmp() / "sources" / "src");
        // A second way into the client's root: data-link/in resolves to clients/data/in, so a
        // check on the spelling of the path alone would miss the overlap.
        fs::create_directory_symlink(tmp() / "clients" / "data", tmp() / "data-link");
        acme = registry.add("Acme", tmp() / "clients" / "data", legacy_root()).id;
        registry.add_folder(acme, tmp() / "sources" / "src", "Scans", legacy_root());
    }
    // "{tmp}" and "{data}" stand for the temporary folder and the machine-wide data folder.
    fs::path expand(std::string text) const {
        // Replaces the first occurrence of each mark. A text without marks, such as "data/in",
        // passes through unchanged and stays relative.
        for (const auto& [mark, value] :
             {std::pair{std::string("{tmp}"), tmp().string()},
              std::pair{std::string("{data}"), machine.data_root().string()}}) {
            if (const auto at = text.find(mark); at != std::string::npos) {
                text.replace(at, mark.size(), value);
            }
        }
        return text;
    }

    std::string acme;
};

// Also used for the malformed registries, where path holds the text of the whole file and an empty
// refusal has another meaning.
struct OverlapCase {
    std::string label;
    std::string path;
    std::string refusal;  // "" when accepted
};

class RootOverlapTest : public OverlapTest, public testing::WithParamInterface<OverlapCase> {};

TEST_P(RootOverlapTest, RefusesARootThatSharesFoldersWithAnotherOwner) {
    const auto& c = GetParam();
    const fs::path root = expand(c.path);
    std::string refused;
    fs::path accepted;
    // Only a ValueError counts as a refusal; another exception fails the test. An accepted root
    // comes back in normalised form.
    try {
        accepted = registry.validate_root(root, legacy_root());
    } catch (const ValueError& e) {
        refused = e.what();
    }
    EXPECT_EQ(refused, c.refusal);
    if (c.refusal.empty()) {
        EXPECT_EQ(accepted, normalized(root));
    }
}

const std::string ROOT_OF_ACME = "Upload folder overlaps client Acme.";
const std::string ROOT_OF_SOURCE = "Upload folder overlaps an existing source folder.";
const std::string ROOT_OF_DATA = "Upload folders cannot overlap the protected settings folder.";

// Overlap counts in both directions: equal to, inside or containing the other folder.
// "clients/data2" begins with the same characters as "clients/data" but is a sibling, so a plain
// prefix comparison would wrongly refuse it. "clients/Data" is accepted because case distinguishes
// folders here. "{data}/.." is the parent of the data folder once resolved, and so contains it.
// The last three are refused as not absolute, among them a path that merely contains a backslash.
INSTANTIATE_TEST_SUITE_P(
    UploadRoots, RootOverlapTest,
    testing::Values(OverlapCase{"EqualToAClientRoot", "{tmp}/clients/data", ROOT_OF_ACME},
                    OverlapCase{"InsideAClientRoot", "{tmp}/clients/data/in", ROOT_OF_ACME},
                    OverlapCase{"ContainingAClientRoot", "{tmp}/clients", ROOT_OF_ACME},
                    OverlapCase{"ThroughALinkIntoAClientRoot", "{tmp}/data-link/in", ROOT_OF_ACME},
                    OverlapCase{"SiblingWithTheSamePrefix", "{tmp}/clients/data2", ""},
                    OverlapCase{"DifferentCase", "{tmp}/clients/Data", ""},
                    OverlapCase{"EqualToTheLegacyRoot", "{tmp}/legacy",
                                "Upload folder overlaps client Existing account."},
                    OverlapCase{"EqualToASource", "{tmp}/sources/src", ROOT_OF_SOURCE},
                    OverlapCase{"InsideASource", "{tmp}/sources/src/x", ROOT_OF_SOURCE},
                    OverlapCase{"ContainingASource", "{tmp}/sources", ROOT_OF_SOURCE},
                    OverlapCase{"TheDataFolder", "{data}", ROOT_OF_DATA},
                    OverlapCase{"InsideTheDataFolder", "{data}/clients/x", ROOT_OF_DATA},
                    OverlapCase{"ContainingTheDataFolder", "{data}/..", ROOT_OF_DATA},
                    OverlapCase{"Relative", "data/in", NOT_ABSOLUTE},
                    OverlapCase{"DriveLetter", "C:\\x", NOT_ABSOLUTE},
                    OverlapCase{"Backslashes", "{tmp}\\other", NOT_ABSOLUTE}),
    [](const auto& info) { return info.param.label; });

TEST_F(OverlapTest, AddChecksTheRootBeforeWritingAnything) {
    const std::string before = read_file(registry_file());
    EXPECT_EQ(
        refusal([&] { registry.add("Beta", tmp() / "clients" / "data" / "b", legacy_root()); }),
        ROOT_OF_ACME);
    EXPECT_EQ(read_file(registry_file()), before);
    EXPECT_FALSE(fs::exists(machine.data_root() / "clients" / "beta"));
    // The single entry is the folder of the client that SetUp added. Generated identifiers cannot
    // be predicted, so it is the count that shows whether a refused add left a folder behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(machine.data_root() / "clients"),
                            fs::directory_iterator{}),
              1);
}

struct SourceCase {
    std::string label;
    std::string source;
    std::string target;
    std::string refusal;  // "" when accepted
};

class SourceOverlapTest : public OverlapTest, public testing::WithParamInterface<SourceCase> {};

TEST_P(SourceOverlapTest, RefusesASourceThatSharesFoldersWithAnotherOwner) {
    const auto& c = GetParam();
    const std::string before = read_file(user_ini(acme));
    EXPECT_EQ(
        refusal([&] { registry.add_folder(acme, expand(c.source), c.target, legacy_root()); }),
        c.refusal);
    if (c.refusal.empty()) {
        // The mapping from SetUp and the one just added. After a refusal the settings must instead
        // be the same byte for byte.
        EXPECT_EQ(mappings(acme).size(), 2u);
    } else {
        EXPECT_EQ(read_file(user_ini(acme)), before);
    }
}

const std::string SOURCE_OF_ROOT = "A source folder cannot overlap any client upload root.";
const std::string SOURCE_OF_SOURCE = "This source overlaps an existing folder mapping.";

// A source may not touch an upload root, its own client's included, nor another source. The target
// is checked as well: a backslash is accepted between nested folders, but "scans" is refused
// because the standard names are compared with their case. "a:b" gets the message for an invalid
// name, not the one for a folder outside the standard set.
INSTANTIATE_TEST_SUITE_P(
    SourceFolders, SourceOverlapTest,
    testing::Values(
        SourceCase{"EqualToItsOwnRoot", "{tmp}/clients/data", "Scans", SOURCE_OF_ROOT},
        SourceCase{"InsideItsOwnRoot", "{tmp}/clients/data/in", "Scans", SOURCE_OF_ROOT},
        SourceCase{"ContainingARoot", "{tmp}/clients", "Scans", SOURCE_OF_ROOT},
        SourceCase{"InsideTheLegacyRoot", "{tmp}/legacy/x", "Scans", SOURCE_OF_ROOT},
        SourceCase{"EqualToASource", "{tmp}/sources/src", "Scans", SOURCE_OF_SOURCE},
        SourceCase{"InsideASource", "{tmp}/sources/src/x", "Scans", SOURCE_OF_SOURCE},
        SourceCase{"ContainingASource", "{tmp}/sources", "Scans", SOURCE_OF_SOURCE},
        SourceCase{"SiblingWithTheSamePrefix", "{tmp}/sources/src2", "Scans", ""},
        SourceCase{"NestedTargetWithBackslashes", "{tmp}/other", "Integrations\\Stratech", ""},
        SourceCase{"TheDataFolder", "{data}/x", "Scans",
                   "Cannot import from the protected settings folder."},
        SourceCase{"Relative", "sources/other", "Scans", NOT_ABSOLUTE},
        SourceCase{"DriveLetter", "C:\\x", "Scans", NOT_ABSOLUTE},
        SourceCase{"NotACatalogueFolder", "{tmp}/other", "Elsewhere",
                   "Choose a standard upload folder."},
        SourceCase{"TargetInAnotherCase", "{tmp}/other", "scans",
                   "Choose a standard upload folder."},
        SourceCase{"UnsafeTarget", "{tmp}/other", "a:b", "Invalid upload folder name: a:b"}),
    [](const auto& info) { return info.param.label; });

TEST_F(AccountRegistryTest, MappingsGetUuidIdentifiersAndAreRemovedById) {
    const std::string acme = registry.add("Acme", tmp() / "acme", legacy_root()).id;
    registry.add_folder(acme, tmp() / "in" / "one" / "", "Scans", legacy_root());
    registry.add_folder(acme, tmp() / "in" / "two", "Integrations/Stratech", legacy_root());

    const json added = mappings(acme);
    ASSERT_EQ(added.size(), 2u);
    // An identifier is 32 lower-case hexadecimal digits without hyphens.
    EXPECT_TRUE(std::regex_match(added[0]["id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_NE(added[0]["id"], added[1]["id"]);
    EXPECT_EQ(added[0]["source"], (tmp() / "in" / "one").string());
    EXPECT_EQ(added[0]["target"], "Scans");
    EXPECT_EQ(added[1]["target"], "Integrations/Stratech");

    const std::string before = read_file(user_ini(acme));
    // A well-formed but unknown identifier is no error and leaves the file untouched.
    registry.remove_folder(acme, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(read_file(user_ini(acme)), before);

    registry.remove_folder(acme, added[0]["id"].get<std::string>());
    EXPECT_EQ(mappings(acme), json::array({added[1]}));
}

TEST_F(AccountRegistryTest, FolderMappingsReadsTheStoredListAndSkipsWhatIsNoMapping) {
    const std::string acme = registry.add("Acme", tmp() / "acme", legacy_root()).id;
    EXPECT_EQ(registry.folder_mappings(acme), std::vector<FolderMapping>{});
    registry.add_folder(acme, tmp() / "in" / "one", "Scans", legacy_root());
    const json added = mappings(acme);

    IniDocument stored = IniDocument::load(user_ini(acme));
    json edited = added;
    // Two entries that must be skipped, a plain text and a record whose id is a number, and then
    // one with three text fields that must still be read. Stopping at the first bad entry would
    // lose it.
    edited.push_back("not a mapping");
    edited.push_back({{"id", 7}, {"source", "/srv/x"}, {"target", "Scans"}});
    edited.push_back({{"id", "b"}, {"source", "/srv/in/two"}, {"target", "E-mail"}});
    stored.set("DIRECTORIES", "folder_mappings", edited.dump());
    write_file(user_ini(acme), stored.to_string());

    EXPECT_EQ(registry.folder_mappings(acme),
              (std::vector<FolderMapping>{
                  {added[0]["id"].get<std::string>(), (tmp() / "in" / "one").string(), "Scans"},
                  {"b", "/srv/in/two", "E-mail"}}));

    // Only single entries are skipped. A list that cannot be parsed must throw, because an empty
    // result would look like a client without mappings.
    stored.set("DIRECTORIES", "folder_mappings", "[{");
    write_file(user_ini(acme), stored.to_string());
    EXPECT_THROW(registry.folder_mappings(acme), JSONDecodeError);
    EXPECT_THROW(registry.folder_mappings("Acme"), ValueError);
}

TEST_F(AccountRegistryTest, RemoveKeepsTheRegistrationWhenTheServiceRemovalFails) {
    const std::string acme = registry.add("Acme", tmp() / "acme", legacy_root()).id;
    const std::string before = read_file(registry_file());
    std::vector<std::string> asked;
    bool locked_during_call = false;
    // Stands for a service that cannot be removed. It notes the client and tries to take the
    // registry's lock, which must fail because remove() holds it during the call. Then it throws,
    // and since the callback runs before the record is dropped, the registration must survive.
    const auto failing = [&](const ClientId& client) {
        asked.push_back(client.str());
        locked_during_call = !platform::FileLock::try_acquire(registry_file().string() + ".lock");
        throw std::runtime_error("service still stopping");
    };

    EXPECT_THROW(registry.remove(acme, failing), std::runtime_error);
    EXPECT_EQ(asked, std::vector<std::string>{acme});
    EXPECT_TRUE(locked_during_call);
    EXPECT_EQ(read_file(registry_file()), before);

    registry.remove(acme, [](const ClientId&) {});
    EXPECT_EQ(registry.accounts(), (std::vector<ClientRecord>{{"default", "Existing account"}}));
    EXPECT_TRUE(fs::exists(user_ini(acme)));  // kept for recovery
    // A valid identifier that is gone and an identifier that is malformed get different messages.
    EXPECT_EQ(refusal([&] { registry.remove(acme, [](const ClientId&) {}); }),
              "This client no longer exists.");
    EXPECT_EQ(refusal([&] { registry.remove("Acme", [](const ClientId&) {}); }),
              "Invalid client identifier");
}

TEST_F(AccountRegistryTest, RenameStoresTheTrimmedNameAndKeepsFurtherFields) {
    // "contract" is a field the registry itself does not write; a rename must carry it over.
    write_registry(json::array({{{"id", "acme"}, {"name", "Old"}, {"contract", 42}}}));
    registry.rename("acme", "  New name ");
    EXPECT_EQ(json::parse(read_file(registry_file()))["accounts"],
              json::array({{{"id", "acme"}, {"name", "New name"}, {"contract", 42}}}));

    const std::string before = read_file(registry_file());
    // Blanks at the ends are trimmed, but a control character inside the name is refused.
    for (const char* bad : {"", "   ", "A\tB", "A\nB", "A\x01"}) {
        EXPECT_EQ(refusal([&] { registry.rename("acme", bad); }),
                  "Enter a client name without control characters.")
            << bad;
    }
    EXPECT_EQ(refusal([&] { registry.rename("beta", "Beta"); }), "Unknown client.");
    EXPECT_EQ(read_file(registry_file()), before);

    // A name with control characters is refused by rename only.
    EXPECT_EQ(registry.add("Tab\there", tmp() / "tab", legacy_root()).name, "Tab\there");
}

class MalformedRegistryTest : public AccountRegistryTest,
                              public testing::WithParamInterface<OverlapCase> {};

// The whole file is kept as it is, so that an administrator can repair it by hand.
TEST_P(MalformedRegistryTest, FailsEveryOperationAndIsNeverRewritten) {
    const auto& c = GetParam();
    write_file(registry_file(), c.path);
    const auto unchanged = [&] { return read_file(registry_file()) == c.path; };
    // With an expected text the refusal must match it exactly. Without one, some text is enough,
    // so the wording of the JSON library is not fixed here.
    const auto fails_with_text = [&](const std::function<void()>& call) {
        const std::string text = refusal(call);
        return c.refusal.empty() ? !text.empty() : text == c.refusal;
    };
    const auto nothing = [](const ClientId&) {};

    // Reads and changes alike must fail on loading. The file is compared once after the seven
    // calls, which catches a rewrite by one of them.
    EXPECT_TRUE(fails_with_text([&] { registry.accounts(); }));
    EXPECT_TRUE(fails_with_text([&] { registry.find("acme"); }));
    EXPECT_TRUE(fails_with_text([&] { registry.add("Beta", tmp() / "beta", legacy_root()); }));
    EXPECT_TRUE(fails_with_text([&] { registry.remove("acme", nothing); }));
    EXPECT_TRUE(fails_with_text([&] { registry.rename("acme", "Renamed"); }));
    EXPECT_TRUE(fails_with_text(
        [&] { registry.add_folder("acme", tmp() / "src", "Scans", legacy_root()); }));
    EXPECT_TRUE(fails_with_text([&] { registry.remove_folder("acme", "x"); }));
    EXPECT_TRUE(unchanged());
}

const std::string UNSUPPORTED = "Unsupported or invalid client registry";

// Valid JSON is not enough: the version must be the number 1 and accounts a list, and the
// identifiers must be well formed and unique. 1E400 lies beyond the range of a double, so the
// parser refuses it although the key "x" means nothing to the registry.
INSTANTIATE_TEST_SUITE_P(
    Registries, MalformedRegistryTest,
    testing::Values(
        // An empty refusal stands for the JSON parser's own text.
        OverlapCase{"NotJson", "{\"version\": 1, \"accounts\": [", ""},
        OverlapCase{"NumberBeyondDouble", R"({"version": 1, "accounts": [], "x": 1E400})", ""},
        OverlapCase{"Version2", R"({"version": 2, "accounts": []})", UNSUPPORTED},
        OverlapCase{"VersionAsText", R"({"version": "1", "accounts": []})", UNSUPPORTED},
        OverlapCase{"AccountsNotAList", R"({"version": 1, "accounts": {}})", UNSUPPORTED},
        OverlapCase{"TopLevelList", R"([{"id": "acme"}])", UNSUPPORTED},
        OverlapCase{"UpperCaseIdentifier", R"({"version": 1, "accounts": [{"id": "Acme"}]})",
                    "Invalid client identifier"},
        OverlapCase{"RecordWithoutIdentifier", R"({"version": 1, "accounts": [{"name": "x"}]})",
                    "Invalid client identifier"},
        OverlapCase{"DuplicateIdentifiers",
                    R"({"version": 1, "accounts": [{"id": "acme"}, {"id": "acme"}]})",
                    "Invalid client registry identifiers"}),
    [](const auto& info) { return info.param.label; });

TEST_F(AccountRegistryTest, ConcurrentAddsInTwoProcessesKeepEveryClient) {
    constexpr int PER_PROCESS = 6;
    const auto add_clients = [&](const std::string& prefix) {
        for (int i = 0; i < PER_PROCESS; ++i) {
            registry.add(prefix + std::to_string(i), tmp() / (prefix + std::to_string(i)),
                         legacy_root());
        }
    };
    // Both processes add at the same time, which is why the parent runs its own loop before it
    // waits. An add reads the list, extends it and writes it back; without a lock around that, one
    // process could overwrite the other's record.
    test::ChildProcess child([&] {
        add_clients("child-");
        return 0;
    });
    add_clients("parent-");
    ASSERT_EQ(child.wait(), 0);

    const auto clients = registry.accounts();
    std::set<std::string> names;
    for (const auto& client : clients) {
        names.insert(client.name);
        EXPECT_TRUE(fs::exists(user_ini(client.id))) << client.id;
    }
    // The default client, stored by the first add, and six from each process: 1 + 2 * 6 = 13.
    // Equal numbers of names and records show that none was stored twice.
    EXPECT_EQ(clients.size(), 1u + 2 * PER_PROCESS);
    EXPECT_EQ(names.size(), clients.size());
}

}  // namespace
}  // namespace tarvel::core
