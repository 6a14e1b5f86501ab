/*
 * Checks the upload folder catalogue from its text to the folders on disk: names are validated,
 * the published list is parsed or fetched over HTTPS, and the result is stored, created below the
 * root and swept of empty leftovers. The tests work on real directories in a temporary tree and
 * plant symbolic links to show that nothing is created or deleted through them. The fetch tests
 * add a local server to the same fixture. Refusals are compared by their exact text, so changing a
 * message breaks the tests here.
 */
#include "core/upload/upload_folders.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "core/runtime/config.hpp"
#include "core/upload/file_processor.hpp"
#include "net/http_client.hpp"
#include "support/file_tree.hpp"
#include "support/refusal.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::read_file;
using test::refusal;
using test::ScopedEnv;
using test::write_file;
using Folders = std::vector<std::string>;

// Puts the header and the path prefix around each name without checking the name, so a test can
// also pass invalid names to the parser.
std::string catalog_text(const Folders& folders) {
    std::string text = "Tarvel_Upload_Folders:\n";
    for (const auto& folder : folders) {
        text += "Upload Folders/" + folder + "\n";
    }
    return text;
}

TEST(SafeRelative, AcceptsWindowsFolderNamesOnly) {
    // A component of exactly 120 characters is the longest one accepted; the refused list below
    // holds one of 121.
    const std::string component_120(120, 'n');
    const std::vector<std::pair<std::string, std::string>> accepted = {
        {"Scans", "Scans"},
        {"Integrations\\Stratech", "Integrations/Stratech"},
        {"a/b/c/d/e/f/g/h", "a/b/c/d/e/f/g/h"},
        {"COM10", "COM10"},
        {"CONSOLE", "CONSOLE"},
        {"a b/c.d", "a b/c.d"},
        {"Scans-Ärchiv", "Scans-Ärchiv"},
        {component_120, component_120},
    };
    for (const auto& [value, expected] : accepted) {
        SCOPED_TRACE(value);
        EXPECT_EQ(safe_relative(value), expected);
    }
    // Device names are refused in any case and also with an extension, so COM1.txt fails while
    // COM10 above passes. The list also covers invalid UTF-8, control characters and a ninth
    // component, one more than the eight accepted above.
    const std::vector<std::string> refused = {
        "",
        "/Scans",
        "\\\\server\\share",
        "C:/Scans",
        "C:Scans",
        "a//b",
        "Scans/",
        "a/./b",
        "..",
        "a/../b",
        " Scans",
        "Scans ",
        "x.",
        "a: b",
        "a<b",
        "a>b",
        "a\"b",
        "a|b",
        "a?b",
        "a*b",
        "a\tb",
        "a\x01",
        "CON",
        "con.txt",
        "COM1.txt",
        "lpt9",
        "Nul.tar.gz",
        "a/PRN/b",
        "\xC3(bad",
        std::string(121, 'n'),
        "a/b/c/d/e/f/g/h/i",
    };
    for (const auto& value : refused) {
        SCOPED_TRACE(value);
        EXPECT_EQ(refusal([&] { safe_relative(value); }),
                  "Invalid upload folder name: " + value.substr(0, 120));
    }
}

TEST(SafeRelative, RefusalQuotesTheFirst120Characters) {
    // The first letter takes two bytes in UTF-8. Cutting at 120 bytes would leave 118 asterisks,
    // while cutting at 120 characters leaves the 119 expected here, so the limit has to count
    // characters.
    const std::string long_value = "Ä" + std::string(300, '*');
    EXPECT_EQ(refusal([&] { safe_relative(long_value); }),
              "Invalid upload folder name: Ä" + std::string(119, '*'));
}

TEST(ParseCatalog, ReadsThePublishedText) {
    struct Case {
        std::string name;
        std::string text;
        Folders expected;
    };
    // A byte-order mark, comments, blank lines and surrounding spaces are ignored, also before the
    // header. Names that differ only in case collapse into one, which keeps the spelling and the
    // position of the first.
    const std::vector<Case> cases = {
        {"plain", "Tarvel_Upload_Folders:\nUpload Folders/Scans\n", {"Scans"}},
        {"byte-order mark", "\xEF\xBB\xBFTarvel_Upload_Folders:\nUpload Folders/Scans", {"Scans"}},
        {"comments, blanks and CRLF",
         "# published\r\n\r\n  Tarvel_Upload_Folders:  \r\n# none\r\n  Upload Folders/E-mail \r\n",
         {"E-mail"}},
        {"backslashes",
         "Tarvel_Upload_Folders:\nUpload Folders\\Integrations\\Stratech\n",
         {"Integrations/Stratech"}},
        {"case duplicates keep the first",
         "Tarvel_Upload_Folders:\nUpload Folders/Scans\nUpload Folders/ToBrovik\n"
         "Upload Folders/scans\nUpload Folders/SCANS",
         {"Scans", "ToBrovik"}},
        {"eight components", catalog_text({"a/b/c/d/e/f/g/h"}), {"a/b/c/d/e/f/g/h"}},
        {"COM10", catalog_text({"COM10"}), {"COM10"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_catalog(c.text), c.expected);
    }
}

TEST(ParseCatalog, RefusesWithTheAdministratorsText) {
    const std::string header = "The folder catalogue must start with Tarvel_Upload_Folders:.";
    const std::string outside = "Every catalogue path must be inside Upload Folders.";
    const std::string count = "The folder catalogue must contain between 1 and 1000 folders.";
    Folders thousand;
    for (int i = 0; i < 1000; ++i) {
        thousand.push_back("F" + std::to_string(i));
    }
    Folders too_many = thousand;
    too_many.push_back("F1000");
    // The full thousand must parse first; otherwise the refusal of 1001 folders below would not
    // prove where the limit lies.
    ASSERT_EQ(parse_catalog(catalog_text(thousand)).size(), 1000u);

    // The header is checked before the number of folders, so an empty text gets the header message
    // and a header alone gets the count message. Header and path prefix are both case-sensitive,
    // and the bare root name is not a path inside it.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Upload Folders/Scans\n", header},
        {"", header},
        {"# only a comment\n", header},
        {"tarvel_upload_folders:\nUpload Folders/Scans", header},
        {"Tarvel_Upload_Folders:\n", count},
        {catalog_text(too_many), count},
        {"Tarvel_Upload_Folders:\nScans\n", outside},
        {"Tarvel_Upload_Folders:\nUpload Folders\n", outside},
        {"Tarvel_Upload_Folders:\nupload folders/Scans\n", outside},
        {catalog_text({"a/b/c/d/e/f/g/h/i"}), "Invalid upload folder name: a/b/c/d/e/f/g/h/i"},
        {catalog_text({"COM1.txt"}), "Invalid upload folder name: COM1.txt"},
        {catalog_text({"x."}), "Invalid upload folder name: x."},
        {catalog_text({"a: b"}), "Invalid upload folder name: a: b"},
        {catalog_text({"../etc"}), "Invalid upload folder name: ../etc"},
    };
    for (const auto& [text, expected] : cases) {
        // One of these texts has more than a thousand lines, so the trace shows only its
        // beginning.
        SCOPED_TRACE(text.substr(0, 80));
        EXPECT_EQ(refusal([&] { parse_catalog(text); }), expected);
    }
}

// One client whose base path lies in a temporary tree.
class UploadFoldersTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    test::TempDir tree;
    // These two are only paths. Neither directory exists until a test creates it, directly or
    // through a call such as ensure.
    fs::path base = tree / "Brovik";
    fs::path root = base / "Upload Folders";
    // Declared before `folders` so that it is destroyed after it. Tests change settings on this
    // object after SetUp and expect the existing `folders` to follow them.
    std::unique_ptr<ConfigFact> config;
    std::unique_ptr<UploadFolders> folders;

    void SetUp() override {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->set("DIRECTORIES", "base_dir", base.string());
        folders = std::make_unique<UploadFolders>(*config);
    }
    fs::path data_dir() const { return config->user_config_file.parent_path(); }
    // Writes the state file directly instead of going through update, so a test can store a
    // catalogue with an invalid name.
    void store(const Folders& list) {
        write_file(folders->state_file(),
                   json{{"version", 1}, {"url", "u"}, {"folders", list}}.dump());
    }
    // The mappings are one setting that holds JSON text, so each call replaces the previous
    // mapping.
    void map_target(const std::string& target) {
        config->set("DIRECTORIES", "folder_mappings",
                    json::array({{{"id", "0123456789abcdef0123456789abcdef"},
                                  {"source", (tree / "source").string()},
                                  {"target", target}}})
                        .dump());
    }
    // A folder outside the tree that a planted link points to.
    fs::path plant_link(const std::string& relative) {
        // The counter gives each link its own target. The "empty" folder inside is bait: a cleanup
        // that followed the link would delete it.
        const fs::path target = tree / ("elsewhere-" + std::to_string(++links_));
        fs::create_directories(target / "empty");
        // Creating the whole path and then removing its last part leaves the parents in place and
        // the name free for the link. The removal fails when that folder has content, so the link
        // must be planted before the folder is filled.
        fs::create_directories(root / relative);
        fs::remove(root / relative);
        fs::create_directory_symlink(target, root / relative);
        return target;
    }

  private:
    int links_ = 0;
};

TEST_F(UploadFoldersTest, RootIsBesideAnFtpsBasePath) {
    // A last component FTPS, in any case and with or without a trailing slash, is left out:
    // Brovik/FTPS and Brovik give the same root.
    for (const std::string name : {"FTPS", "ftps", "FTPS/"}) {
        SCOPED_TRACE(name);
        config->set("DIRECTORIES", "base_dir", (base / name).string());
        EXPECT_EQ(UploadFolders(*config).root(), root);
    }
    EXPECT_EQ(folders->state_file(), data_dir() / "upload-folders.json");
}

TEST_F(UploadFoldersTest, CatalogIsTheFallbackUntilOneIsStored) {
    const Folders fallback = folders->catalog();
    ASSERT_EQ(fallback.size(), 15u);
    EXPECT_EQ(fallback.front(), "Distribution");
    EXPECT_EQ(fallback[8], "ToBrovik");
    EXPECT_EQ(fallback.back(), "Integrations/Fincent");

    store({"Scans", "Integrations/Stratech"});
    EXPECT_EQ(folders->catalog(), (Folders{"Scans", "Integrations/Stratech"}));

    // A stored catalogue is validated again when it is read. One bad name makes the call fail; it
    // does not bring back the fallback.
    store({"Scans", "../outside"});
    EXPECT_EQ(refusal([&] { folders->catalog(); }), "Invalid upload folder name: ../outside");
}

TEST_F(UploadFoldersTest, CheckedRefusesSymbolicLinks) {
    // The folder does not have to exist: the name is normalised and joined to the root even though
    // nothing has been created yet.
    EXPECT_EQ(folders->checked("Scans\\2024"), root / "Scans" / "2024");
    EXPECT_EQ(refusal([&] { folders->checked("Scans/../.."); }),
              "Invalid upload folder name: Scans/../..");

    plant_link("Scans");
    const std::string crosses = "Upload folder path crosses a symbolic link or junction.";
    EXPECT_EQ(refusal([&] { folders->checked("Scans"); }), crosses);
    // This folder does exist behind the link, so testing only the last component would let it
    // pass. Every component on the way has to be looked at.
    EXPECT_EQ(refusal([&] { folders->checked("Scans/empty"); }), crosses);
    EXPECT_EQ(folders->checked("E-mail"), root / "E-mail");

    fs::create_directories(tree / "real-root");
    // The root is replaced by a link, and E-mail, accepted a moment ago, is now refused with the
    // message for the root itself.
    fs::remove_all(root);
    fs::create_directory_symlink(tree / "real-root", root);
    EXPECT_EQ(refusal([&] { folders->checked("E-mail"); }),
              "Upload Folders cannot be a symbolic link or junction.");
}

TEST_F(UploadFoldersTest, EnsureCreatesEveryPrefix) {
    store({"Integrations/Stratech/In", "Scans"});
    // The result lists the catalogue entries only; Integrations and Integrations/Stratech are
    // created on the way but not reported.
    EXPECT_EQ(folders->ensure(), (Folders{"Integrations/Stratech/In", "Scans"}));
    EXPECT_TRUE(fs::is_directory(root / "Integrations" / "Stratech" / "In"));
    EXPECT_TRUE(fs::is_directory(root / "Scans"));
}

TEST_F(UploadFoldersTest, EnsureNeverCreatesThroughALink) {
    store({"Scans/In"});
    const fs::path target = plant_link("Scans");
    EXPECT_EQ(refusal([&] { folders->ensure(); }),
              "Upload folder path crosses a symbolic link or junction.");
    // The refusal has to come before the directory is created, since creating Scans/In would have
    // placed it in the link's target.
    EXPECT_FALSE(fs::exists(target / "In"));
}

TEST_F(UploadFoldersTest, ProtectedFoldersCoverCatalogMappingsAndPendingImports) {
    store({"Scans", "Integrations/Stratech"});
    map_target("E-mail/Archive");
    // The first journal entry protects the folder of its destination and the folder of its
    // temporary file, each with its parents. The second adds nothing, because its destination lies
    // outside the root and its temporary file stands directly in it.
    const fs::path imported = root / "ToBrovik" / "Imported-0123" / "sub";
    write_file(data_dir() / "imports.json",
               json::array({{{"source", (tree / "source" / "a.pdf").string()},
                             {"dest", (imported / "a.pdf").string()},
                             {"temporary", (root / "Distribution" / ".tarvel-1.tmp").string()}},
                            {{"source", "/x/b.pdf"},
                             {"dest", (tree / "outside" / "b.pdf").string()},
                             {"temporary", (root / ".tarvel-2.tmp").string()}}})
                   .dump());

    const FolderSet keep = folders->protected_folders();
    EXPECT_EQ(Folders(keep.begin(), keep.end()),
              (Folders{"Distribution", "E-mail", "E-mail/Archive", "Integrations",
                       "Integrations/Stratech", "Scans", "ToBrovik", "ToBrovik/Imported-0123",
                       "ToBrovik/Imported-0123/sub"}));
    // The set looks names up without regard to case, so a folder spelled differently on disk is
    // still protected.
    EXPECT_TRUE(keep.contains("scans"));
    EXPECT_TRUE(keep.contains("TOBROVIK/imported-0123"));

    // A list passed in takes the place of the stored catalogue only. Scans is no longer protected,
    // but the mapping target still is.
    const FolderSet given = folders->protected_folders(Folders{"Other/Deep"});
    EXPECT_TRUE(given.contains("Other"));
    EXPECT_FALSE(given.contains("Scans"));
    EXPECT_TRUE(given.contains("E-mail/Archive"));
}

TEST_F(UploadFoldersTest, ImportTargetsAreSortedIgnoringCase) {
    store({"scans", "b/c", "A"});
    map_target("Zeta/x");
    // Plain byte order would put Zeta before b. The parents b and Zeta are listed too, although
    // neither the catalogue nor the mapping names them by themselves.
    EXPECT_EQ(import_targets(*config), (Folders{"A", "b", "b/c", "scans", "Zeta", "Zeta/x"}));
}

TEST_F(UploadFoldersTest, BrokenMappingsOrJournalFailInsteadOfUnprotecting) {
    // This empty folder is in no catalogue, so a cleanup that took unreadable mappings for an
    // empty list would delete it.
    fs::create_directories(root / "Scans" / "2024");
    config->set("DIRECTORIES", "folder_mappings", "[not json");
    EXPECT_THROW(folders->cleanup(), JSONDecodeError);

    // The mappings are made valid again so that the next error can only come from the journal.
    config->set("DIRECTORIES", "folder_mappings", "[]");
    write_file(data_dir() / "imports.json", "{broken");
    EXPECT_THROW(folders->cleanup(), JSONDecodeError);
    EXPECT_TRUE(fs::is_directory(root / "Scans" / "2024"));
}

TEST_F(UploadFoldersTest, CleanupRemovesEmptiedFoldersButKeepsCategoriesAndFiles) {
    folders->ensure();
    fs::create_directories(root / "Scans" / "2024" / "05");
    fs::create_directories(root / "Scans" / "2023" / "kept");
    write_file(root / "Scans" / "2023" / "kept" / "a.pdf", "a");
    write_file(root / "Scans" / "2023" / "b.pdf", "b");
    // Unknown is not in the catalogue, yet this cleanup removes only the empty folder below it and
    // leaves the top-level folder standing.
    fs::create_directories(root / "Unknown" / "empty");
    fs::create_directories(root / "Integrations" / "Stratech" / "old");
    // Taken before the cleanup and compared afterwards to show that no file was moved or deleted.
    const auto files = test::files_below(root);

    const CleanupResult result = folders->cleanup();
    EXPECT_EQ(result.removed, 4);   // Scans/2024/05, Scans/2024, Unknown/empty, Stratech/old
    EXPECT_EQ(result.deferred, 2);  // Scans/2023/kept and Scans/2023 hold files
    EXPECT_FALSE(fs::exists(root / "Scans" / "2024"));
    EXPECT_FALSE(fs::exists(root / "Unknown" / "empty"));
    EXPECT_FALSE(fs::exists(root / "Integrations" / "Stratech" / "old"));
    EXPECT_TRUE(fs::is_directory(root / "Scans"));
    EXPECT_TRUE(fs::is_directory(root / "Unknown"));
    EXPECT_TRUE(fs::is_directory(root / "Integrations" / "Stratech"));
    EXPECT_EQ(test::files_below(root), files);

    // Folders that still hold files are counted again on each run, so the number stays at two.
    EXPECT_EQ(folders->cleanup().deferred, 2);
}

// After a cycle the cleanup reads what staging listed, not the tree again: the folders
// that staging emptied go, and a folder that staging saw holding a file is not asked to
// go, even when the file left it since (the next listing finds it empty).
TEST_F(UploadFoldersTest, CleanupAfterStagingSweepsFromWhatStagingListed) {
    folders->ensure();
    write_file(root / "Scans" / "2024" / "05" / "a.pdf", "a");
    // The file is dated an hour back so that it counts as ready. The one written next is too
    // recent and stays where it is, which is why only one file is collected.
    fs::last_write_time(root / "Scans" / "2024" / "05" / "a.pdf",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    write_file(root / "Scans" / "2023" / "kept" / "young.pdf", "young");
    fs::create_directories(root / "Scans" / ".hidden" / "empty");
    FileProcessor processor(*config);
    ASSERT_EQ(processor.collect_ready_files({root / "Scans"}).size(), 1u);
    const auto pass = processor.take_last_pass();
    ASSERT_EQ(pass.size(), 1u);
    // The listing is handed over once; a second call gets an empty one, so the caller has to keep
    // the first result.
    EXPECT_TRUE(processor.take_last_pass().empty());
    // From here the disk and the listing disagree: the folder is empty, but staging saw a file in
    // it.
    fs::remove(root / "Scans" / "2023" / "kept" / "young.pdf");

    const CleanupResult after_staging = folders->cleanup(false, std::nullopt, pass);
    // Scans/2024/05, Scans/2024, Scans/.hidden/empty and Scans/.hidden
    EXPECT_EQ(after_staging.removed, 4);
    EXPECT_EQ(after_staging.deferred, 2);  // Scans/2023/kept and Scans/2023, as listed
    EXPECT_FALSE(fs::exists(root / "Scans" / "2024"));
    EXPECT_FALSE(fs::exists(root / "Scans" / ".hidden"));
    EXPECT_TRUE(fs::is_directory(root / "Scans" / "2023" / "kept"));

    // Without a listing the tree is read again, so both folders that were deferred before are now
    // found empty and removed.
    const CleanupResult next = folders->cleanup();
    EXPECT_EQ(next.removed, 2);
    EXPECT_EQ(next.deferred, 0);
    EXPECT_TRUE(fs::is_directory(root / "Scans"));
    EXPECT_FALSE(fs::exists(root / "Scans" / "2023"));
}

TEST_F(UploadFoldersTest, CleanupNeverFollowsALink) {
    folders->ensure();
    // The link can take the place of Scans because ensure has just created that folder and it is
    // still empty.
    const fs::path category_target = plant_link("Scans");
    fs::create_directories(root / "E-mail" / "sub");
    const fs::path sub_target = tree / "elsewhere-sub";
    fs::create_directories(sub_target / "empty");
    fs::create_directory_symlink(sub_target, root / "E-mail" / "sub" / "link");

    const CleanupResult result = folders->cleanup(true);
    // The linked category counts neither as removed nor as deferred; only E-mail/sub, a real
    // folder that cannot go while it holds a link, is deferred.
    EXPECT_EQ(result.removed, 0);
    EXPECT_EQ(result.deferred, 1);  // E-mail/sub holds the link
    EXPECT_TRUE(fs::is_symlink(root / "Scans"));
    EXPECT_TRUE(fs::is_directory(category_target / "empty"));
    EXPECT_TRUE(fs::is_symlink(root / "E-mail" / "sub" / "link"));
    EXPECT_TRUE(fs::is_directory(sub_target / "empty"));
}

TEST_F(UploadFoldersTest, CleanupOfALinkedRootDoesNothing) {
    fs::create_directories(tree / "real-root" / "Old" / "empty");
    // The parent must exist before the link can be created in it.
    fs::create_directories(base);
    fs::create_directory_symlink(tree / "real-root", root);
    EXPECT_EQ(folders->cleanup(true).removed, 0);
    EXPECT_EQ(folders->cleanup(true).deferred, 0);
    EXPECT_TRUE(fs::is_directory(tree / "real-root" / "Old" / "empty"));

    // This removes the link and not its target. A missing root then gives the same zero counts as
    // a linked one, without an error.
    fs::remove(root);
    const CleanupResult missing = folders->cleanup(true);
    EXPECT_EQ(missing.removed + missing.deferred, 0);
}

TEST_F(UploadFoldersTest, UpdateReplacesTheCatalogAndRemovesDroppedEmptyFolders) {
    folders->ensure();
    // The name starts with the dropped "Distribution" but is a different folder. Its file must
    // survive, so it ends up as the one deferred folder.
    write_file(root / "Distribution-Cache" / "keep.pdf", "k");

    const UpdateResult result =
        folders->update(Folders{"Scans", "E-mail", "Integrations\\Stratech", "New/Sub"});
    EXPECT_EQ(result.folders, (Folders{"Scans", "E-mail", "Integrations/Stratech", "New/Sub"}));
    // Only folders that were really made are counted: the other three entries exist since ensure,
    // while New/Sub also needs its parent.
    EXPECT_EQ(result.created, 2);  // New, New/Sub
    EXPECT_FALSE(fs::exists(root / "Distribution"));
    EXPECT_FALSE(fs::exists(root / "Integrations" / "Fincent"));
    EXPECT_TRUE(fs::exists(root / "Distribution-Cache" / "keep.pdf"));
    EXPECT_TRUE(fs::is_directory(root / "New" / "Sub"));
    EXPECT_EQ(result.deferred, 1);  // Distribution-Cache
    // Dropped: 5 empty top-level folders and 5 empty Integrations subfolders.
    EXPECT_EQ(result.removed, 10);

    const json state = json::parse(read_file(folders->state_file()));
    // The state holds the normalised names, with the backslash turned into a slash, and a source
    // address even though the list was passed in.
    EXPECT_EQ(state,
              (json{{"version", 1},
                    {"url", "https://downloads.brovik.example/software/Tarvel_Upload_Folders.txt"},
                    {"folders", result.folders}}));
    EXPECT_EQ(folders->catalog(), result.folders);
}

TEST_F(UploadFoldersTest, FailedUpdateLeavesTheStoredCatalog) {
    store({"Scans"});
    const std::string before = read_file(folders->state_file());
    const fs::path target = plant_link("Scans");

    // An empty list is not the same as no list: update() without an argument fetches the
    // catalogue, while an empty one is refused.
    EXPECT_EQ(refusal([&] { folders->update(Folders{}); }),
              "An empty catalogue cannot replace the existing catalogue.");
    EXPECT_EQ(refusal([&] {
                  // The valid name stands first on purpose. Its folder must not appear, so all
                  // names are checked before the first directory is created.
                  folders->update(Folders{"Fine", "COM1"});
              }),
              "Invalid upload folder name: COM1");
    EXPECT_EQ(refusal([&] { folders->update(Folders{"Scans/In"}); }),
              "Upload folder path crosses a symbolic link or junction.");
    EXPECT_FALSE(fs::exists(target / "In"));
    EXPECT_FALSE(fs::exists(root / "Fine"));
    // Even the update that failed while preparing folders left the file unchanged, so the state
    // may be written only after the folders are in place.
    EXPECT_EQ(read_file(folders->state_file()), before);
}

// The standin publishing the catalogue from a file the test writes.
class CatalogFetchTest : public UploadFoldersTest {
  protected:
    // The order of these members matters: the server needs the path of the catalogue file, and the
    // trust variable needs the certificate of the running server. The file itself is written
    // later, in SetUp, and tests may rewrite it while the server runs.
    test::TempDir published;
    fs::path catalog_file = published / "folders.txt";
    test::Standin standin{{"--folders-file", catalog_file.string(), "--token", "t"}};
    ScopedEnv trust{"SSL_CERT_FILE", standin.ca_file().string()};

    void SetUp() override {
        // Must come first, because it creates the config that the next lines fill.
        UploadFoldersTest::SetUp();
        config->set("SETTINGS", "download_url", standin.origin());
        config->set("AUTH", "oauth_token", "t");
        write_file(catalog_file, catalog_text({"Scans", "E-mail"}));
    }
    // A step is either a bare status number or an object with a status and a body.
    void script(const json& steps) { standin.control({{"script", {{"folders", steps}}}}); }
};

TEST_F(CatalogFetchTest, FetchReadsThePublishedCatalogWithoutApplicationHeaders) {
    EXPECT_EQ(fetch_catalog(*config), (Folders{"Scans", "E-mail"}));
    const json record = standin.control(json::object());
    std::vector<std::string> names;
    for (const auto& [name, value] : record["last_headers"]["folders"].items()) {
        // Header names are not case-sensitive in HTTP, so they are compared in lower case.
        std::string lower = name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        names.push_back(lower);
    }
    // Finding the host header proves that the request was recorded; with an empty record the
    // absence checks below would pass without showing anything. SetUp stores a token, so a missing
    // authorization header means it was held back.
    EXPECT_NE(std::find(names.begin(), names.end(), "host"), names.end());
    for (const std::string application : {"bv-from-app", "bv-from-device-id", "authorization"}) {
        EXPECT_EQ(std::find(names.begin(), names.end(), application), names.end()) << application;
    }

    // A trailing slash in the setting must not lead to a double slash in the address.
    config->set("SETTINGS", "download_url", standin.origin() + "/");
    EXPECT_EQ(catalog_url(*config), standin.origin() + "/software/Tarvel_Upload_Folders.txt");
    EXPECT_EQ(fetch_catalog(*config), (Folders{"Scans", "E-mail"}));
}

TEST_F(CatalogFetchTest, BodyBeyondTheCapIsRefused) {
    std::string text = catalog_text({"Scans"});
    // Pads with a comment line, which the parser skips, to exactly 131072 bytes; the 2 stands for
    // the # and the newline. This size is still accepted, and one more byte below is refused.
    text += "#" + std::string(131072 - text.size() - 2, 'p') + "\n";
    ASSERT_EQ(text.size(), 131072u);
    write_file(catalog_file, text);
    EXPECT_EQ(fetch_catalog(*config), (Folders{"Scans"}));

    write_file(catalog_file, text + "\n");
    EXPECT_EQ(refusal([&] { fetch_catalog(*config); }), "Upload folder catalogue is too large.");
}

TEST_F(CatalogFetchTest, OnlyA200Counts) {
    // Neither status is an HTTP error, so they need a refusal of their own, whereas 404 below
    // surfaces as an HTTPError.
    for (const int status : {302, 204}) {
        SCOPED_TRACE(status);
        script(json::array({status}));
        EXPECT_EQ(refusal([&] { fetch_catalog(*config); }),
                  "Expected HTTP 200 for the upload folder catalogue.");
    }
    script(json::array({404}));
    EXPECT_THROW(fetch_catalog(*config), net::HTTPError);
    script(json::array({json{{"status", 200}, {"body", "Upload Folders/Scans"}}}));
    EXPECT_EQ(refusal([&] { fetch_catalog(*config); }),
              "The folder catalogue must start with Tarvel_Upload_Folders:.");
}

TEST_F(CatalogFetchTest, VerificationStaysOnWhateverTheSettingsSay) {
    config->set("SETTINGS", "skip_ssl_verify", "true");
    // Takes away the certificate file that the fixture set, so the server can no longer be
    // verified. The fetch must fail although the setting asks to skip verification.
    ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);
    EXPECT_THROW(fetch_catalog(*config), net::SSLError);
}

TEST_F(CatalogFetchTest, UpdateFetchesWhenNoFoldersAreGiven) {
    const UpdateResult result = folders->update();
    EXPECT_EQ(result.folders, (Folders{"Scans", "E-mail"}));
    EXPECT_EQ(result.created, 2);
    // The stored address follows the configured download_url, unlike the default one in the test
    // without a server.
    EXPECT_EQ(json::parse(read_file(folders->state_file()))["url"],
              standin.origin() + "/software/Tarvel_Upload_Folders.txt");

    // A header without folders is refused while parsing, so the catalogue stored by the first
    // update stays in force.
    write_file(catalog_file, "Tarvel_Upload_Folders:\n");
    EXPECT_EQ(refusal([&] { folders->update(); }),
              "The folder catalogue must contain between 1 and 1000 folders.");
    EXPECT_EQ(folders->catalog(), (Folders{"Scans", "E-mail"}));
}

}  // namespace
}  // namespace tarvel::core
