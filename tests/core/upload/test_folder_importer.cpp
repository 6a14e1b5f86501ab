#include "core/upload/folder_importer.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/upload/upload_folders.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/file_lock.hpp"
#include "support/child_process.hpp"
#include "support/file_tree.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"
#include "support/test_clock.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using log::Level;
using test::modified;
using test::read_file;
using test::ScopedEnv;
using test::set_modified;
using test::write_file;
using Strings = std::vector<std::string>;

constexpr const char* SCANS_ID = "0123456789abcdef0123456789abcdef";
constexpr const char* MAIL_ID = "fedcba9876543210fedcba9876543210";
constexpr const char* OVERLAP = "Import source overlaps the upload root";

// Whether a second process could take the lock right now.
bool lock_is_free(const fs::path& lock_file) {
    test::ChildProcess probe([&] { return platform::FileLock::try_acquire(lock_file) ? 0 : 3; });
    return probe.wait() == 0;
}

// One client whose upload root lies in a temporary tree, with source folders beside
// it and a clock the tests move instead of waiting for files to age.
class FolderImporterTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    test::TempDir tree;
    fs::path base = tree / "Brovik";
    fs::path root = base / "Upload Folders";
    fs::path scans_source = tree / "scanner";
    fs::path mail_source = tree / "mail";
    test::FakeClock wall{std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::system_clock::now())};
    std::unique_ptr<ConfigFact> config;
    test::LogCapture logs;

    void SetUp() override {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->set("DIRECTORIES", "base_dir", base.string());
        fs::create_directories(scans_source);
        fs::create_directories(mail_source);
        map({{SCANS_ID, scans_source.string(), "Scans"}});
    }

    struct MappingRecord {
        std::string id;
        std::string source;
        std::string target;
    };
    void map(const std::vector<MappingRecord>& records) {
        json list = json::array();
        for (const auto& record : records) {
            list.push_back(
                {{"id", record.id}, {"source", record.source}, {"target", record.target}});
        }
        config->set("DIRECTORIES", "folder_mappings", list.dump());
    }

    FolderImporter importer(ImportStepHook hook = {}) const {
        return FolderImporter(*config, wall, std::move(hook));
    }

    // A file last modified the given time before the clock's reading.
    fs::path put(const fs::path& path, const std::string& content,
                 std::chrono::seconds age = 120s) const {
        write_file(path, content);
        set_modified(path, wall.now() - age);
        return path;
    }

    fs::path scans_dest(const std::string& relative = {}) const {
        return root / "Scans" / (std::string("Imported-") + SCANS_ID) / relative;
    }
    fs::path journal_file() const {
        return config->user_config_file.parent_path() / "imports.json";
    }
    json journal() const {
        return fs::exists(journal_file()) ? json::parse(read_file(journal_file())) : json::array();
    }
};

TEST_F(FolderImporterTest, MovesSettledFilesWithTheirTimesAndDeletesTheSources) {
    // Larger than one copy chunk, so the copy and both digests span several reads.
    std::string large(2 * IMPORT_CHUNK_BYTES + 17, '\0');
    for (std::size_t i = 0; i < large.size(); ++i) {
        large[i] = static_cast<char>(i * 7 % 251);
    }
    const fs::path a = put(scans_source / "a.pdf", large);
    put(scans_source / "Sub" / "Deeper" / "b.pdf", "b");
    put(scans_source / "empty.pdf", "");
    const auto a_time = modified(a);

    FolderImporter run = importer();
    EXPECT_EQ(run.run(), 3);
    // The copy carries the source's age, so staging takes it in this cycle.
    EXPECT_EQ(modified(scans_dest("a.pdf")), a_time);

    EXPECT_EQ(read_file(scans_dest("a.pdf")), large);
    EXPECT_EQ(read_file(scans_dest("Sub/Deeper/b.pdf")), "b");
    EXPECT_EQ(read_file(scans_dest("empty.pdf")), "");
    EXPECT_EQ(test::files_below(scans_source, test::Links::List), Strings{});
    // Nothing is left over: no temporary file, no pending move.
    const std::string imported = "Scans/Imported-" + std::string(SCANS_ID);
    EXPECT_EQ(
        test::files_below(root, test::Links::List),
        (Strings{imported + "/Sub/Deeper/b.pdf", imported + "/a.pdf", imported + "/empty.pdf"}));
    EXPECT_EQ(journal(), json::array());
    EXPECT_TRUE(run.last_errors().empty());
    EXPECT_EQ(digest(scans_dest("a.pdf")), crypto::sha256_hex(large));
}

TEST_F(FolderImporterTest, AFileMovesOnlyOnceItAndItsCompanionAreSixtySecondsOld) {
    put(scans_source / "young.pdf", "young", 30s);
    put(scans_source / "a.pdf", "document", 120s);
    put(scans_source / "a.pdf.dx_", "companion", 10s);
    put(scans_source / "b.pdf.DX_", "lonely companion", 120s);
    put(scans_source / "b.pdf", "its document", 1s);

    FolderImporter first = importer();
    EXPECT_EQ(first.run(), 0);
    EXPECT_TRUE(first.last_errors().empty());
    EXPECT_EQ(test::files_below(scans_source, test::Links::List),
              (Strings{"a.pdf", "a.pdf.dx_", "b.pdf", "b.pdf.DX_", "young.pdf"}));

    wall.set(wall.now() + 29s);
    EXPECT_EQ(importer().run(), 0);
    wall.set(wall.now() + 1s);
    EXPECT_EQ(importer().run(), 1);
    EXPECT_EQ(test::files_below(scans_source, test::Links::List),
              (Strings{"a.pdf", "a.pdf.dx_", "b.pdf", "b.pdf.DX_"}));

    wall.set(wall.now() + 20s);
    EXPECT_EQ(importer().run(), 2);
    EXPECT_EQ(test::files_below(scans_source, test::Links::List), (Strings{"b.pdf", "b.pdf.DX_"}));
    EXPECT_EQ(read_file(scans_dest("a.pdf.dx_")), "companion");

    wall.set(wall.now() + 9s);
    EXPECT_EQ(importer().run(), 2);
    EXPECT_EQ(test::files_below(scans_source, test::Links::List), Strings{});
}

TEST_F(FolderImporterTest, HiddenTemporaryAndLinkedEntriesAreNeverMoved) {
    Strings stay = {"~lock.tmp",          "Report.TMP",       ".hidden.pdf",  ".git/HEAD",
                    ".git/objects/x.pdf", "Sub/.cache/y.pdf", "Sub/~$doc.tmp"};
    for (const auto& name : stay) {
        put(scans_source / name, name);
    }
    put(scans_source / "keep.pdf", "keep");
    put(scans_source / "Sub" / "keep.pdf", "keep too");
    const fs::path outside = tree / "outside";
    put(outside / "secret.pdf", "outside");
    fs::create_symlink(outside / "secret.pdf", scans_source / "link.pdf");
    fs::create_directory_symlink(outside, scans_source / "Linked");

    EXPECT_EQ(importer().run(), 2);

    EXPECT_EQ(test::files_below(scans_dest(), test::Links::List),
              (Strings{"Sub/keep.pdf", "keep.pdf"}));
    stay.insert(stay.end(), {"Linked", "link.pdf"});
    std::sort(stay.begin(), stay.end());
    EXPECT_EQ(test::files_below(scans_source, test::Links::List), stay);
    EXPECT_EQ(read_file(outside / "secret.pdf"), "outside");
}

TEST_F(FolderImporterTest, AnExistingDestinationIsNeverReplaced) {
    put(scans_source / "a.pdf", "new content");
    write_file(scans_dest("a.pdf"), "already there");
    // A dangling link holds the name as firmly as a file does.
    fs::create_directories(scans_dest());
    fs::create_symlink(tree / "nowhere", scans_dest("b.pdf"));
    put(scans_source / "b.pdf", "b");

    FolderImporter run = importer();
    EXPECT_EQ(run.run(), 0);

    EXPECT_EQ(read_file(scans_dest("a.pdf")), "already there");
    EXPECT_EQ(read_file(scans_source / "a.pdf"), "new content");
    EXPECT_TRUE(fs::exists(scans_source / "b.pdf"));
    EXPECT_EQ(run.last_errors(),
              (Strings{"Destination exists; source retained for a later cycle: " +
                           scans_dest("a.pdf").string(),
                       "Destination exists; source retained for a later cycle: " +
                           scans_dest("b.pdf").string()}));
    EXPECT_EQ(test::files_below(scans_dest(), test::Links::List), (Strings{"a.pdf", "b.pdf"}));
    EXPECT_EQ(journal(), json::array());

    // The publish step itself refuses a taken name and leaves both files as they were.
    write_file(scans_dest(".tarvel-x.tmp"), "copy");
    EXPECT_THROW(publish(platform::OpenFolder::open(scans_dest()), ".tarvel-x.tmp", "a.pdf"),
                 platform::FileExistsError);
    EXPECT_EQ(read_file(scans_dest("a.pdf")), "already there");
    EXPECT_EQ(read_file(scans_dest(".tarvel-x.tmp")), "copy");
}

// A link below the import target would publish the copy outside the upload tree and
// delete the source: the document would leave the pipeline. A link there before the run,
// one swapped in before the copy and one swapped in before the publish are all refused,
// and their sources stay.
TEST_F(FolderImporterTest, ALinkBelowTheImportTargetIsNeverPublishedThrough) {
    const fs::path outside = tree / "outside";
    fs::create_directories(outside);
    fs::create_directories(scans_dest());
    fs::create_symlink(outside, scans_dest("sub"));
    put(scans_source / "sub" / "a.pdf", "linked");
    put(scans_source / "before-copy" / "b.pdf", "b");
    put(scans_source / "before-publish" / "c.pdf", "c");
    put(scans_source / "plain" / "d.pdf", "d");
    const auto swap = [&](const std::string& folder) {
        fs::rename(scans_dest(folder), tree / (folder + "-moved"));
        fs::create_symlink(outside, scans_dest(folder));
    };
    const auto hook = [&](ImportStep step, const fs::path& source) {
        if (step == ImportStep::JOURNALED && source.filename() == "b.pdf") {
            swap("before-copy");
        }
        if (step == ImportStep::COPIED && source.filename() == "c.pdf") {
            swap("before-publish");
        }
    };

    FolderImporter run = importer(hook);
    EXPECT_EQ(run.run(), 1);

    EXPECT_TRUE(fs::is_empty(outside));
    for (const auto* file : {"sub/a.pdf", "before-copy/b.pdf", "before-publish/c.pdf"}) {
        EXPECT_TRUE(fs::exists(scans_source / file)) << file;
    }
    EXPECT_EQ(read_file(scans_dest("plain/d.pdf")), "d");
    EXPECT_FALSE(fs::exists(scans_source / "plain" / "d.pdf"));
    // The copy made before the swap goes through the folder it was made in, wherever
    // that folder went: no temporary is left behind.
    for (const auto* moved : {"before-copy-moved", "before-publish-moved"}) {
        EXPECT_TRUE(fs::is_empty(tree / moved))
            << moved << ": " << testing::PrintToString(test::files_below(tree / moved));
    }
    for (const auto* folder : {"sub", "before-copy", "before-publish"}) {
        const std::string refusal =
            scans_dest(folder).string() + " is a symbolic link and is not followed";
        EXPECT_TRUE(std::any_of(run.last_errors().begin(), run.last_errors().end(),
                                [&](const std::string& text) { return text.ends_with(refusal); }))
            << folder << ": " << testing::PrintToString(run.last_errors());
    }
    EXPECT_EQ(journal(), json::array());
}

// A destination folder moved away after the copy and replaced by a real folder of the same
// name: the copy is published in neither, its temporary goes from the folder it was
// made in, and the source stays for a later run, which imports it into the new folder.
TEST_F(FolderImporterTest, AFolderReplacedSinceTheCopyReceivesNothing) {
    put(scans_source / "sub" / "a.pdf", "a");
    const fs::path moved = tree / "sub-moved";
    FolderImporter run = importer([&](ImportStep step, const fs::path&) {
        if (step == ImportStep::COPIED) {
            fs::rename(scans_dest("sub"), moved);
            fs::create_directories(scans_dest("sub"));
        }
    });

    EXPECT_EQ(run.run(), 0);

    EXPECT_TRUE(fs::is_empty(moved)) << testing::PrintToString(test::files_below(moved));
    EXPECT_TRUE(fs::is_empty(scans_dest("sub")));
    EXPECT_EQ(read_file(scans_source / "sub" / "a.pdf"), "a");
    EXPECT_EQ(run.last_errors(),
              Strings{scans_dest("sub").string() +
                      " was moved while files were imported into it; its sources stay for a "
                      "later cycle."});
    EXPECT_EQ(journal(), json::array());

    EXPECT_EQ(importer().run(), 1);
    EXPECT_EQ(read_file(scans_dest("sub/a.pdf")), "a");
}

TEST_F(FolderImporterTest, OnlyTenDestinationExistsTextsAreReportedButEveryMappingFailure) {
    for (int i = 0; i < 12; ++i) {
        const std::string name = "f" + std::to_string(i) + ".pdf";
        put(scans_source / name, "new");
        write_file(scans_dest(name), "old");
    }
    std::vector<MappingRecord> mappings{{SCANS_ID, scans_source.string(), "Scans"}};
    Strings unavailable;
    for (int i = 0; i < 12; ++i) {
        const fs::path missing = tree / fmt::format("share-{}", i);
        mappings.push_back({fmt::format("{:032x}", i + 1), missing.string(), "Scans"});
        unavailable.push_back("Source folder is unavailable: " + missing.string());
    }
    map(mappings);
    FolderImporter run = importer();
    EXPECT_EQ(run.run(), 0);
    const Strings& errors = run.last_errors();
    ASSERT_EQ(errors.size(), MAX_DESTINATION_EXISTS_TEXTS + unavailable.size());
    for (std::size_t i = 0; i < MAX_DESTINATION_EXISTS_TEXTS; ++i) {
        EXPECT_TRUE(errors[i].starts_with("Destination exists;")) << errors[i];
    }
    EXPECT_EQ(Strings(errors.begin() + MAX_DESTINATION_EXISTS_TEXTS, errors.end()), unavailable);
    EXPECT_EQ(test::files_below(scans_source, test::Links::List).size(), 12u);
    map({{SCANS_ID, scans_source.string(), "Scans"}});

    // The next run starts with an empty list.
    for (int i = 0; i < 12; ++i) {
        fs::remove(scans_dest("f" + std::to_string(i) + ".pdf"));
    }
    EXPECT_EQ(run.run(), 12);
    EXPECT_TRUE(run.last_errors().empty());
}

TEST_F(FolderImporterTest, ABadMappingFailsOnlyItself) {
    put(mail_source / "mail.pdf", "mail");
    const fs::path missing = tree / "unmounted share";
    struct Case {
        std::string source;
        std::string target;
        std::string error;
    };
    const std::vector<Case> cases = {
        {(base / "Scans-In").string(), "Scans", OVERLAP},
        {base.string(), "Scans", OVERLAP},
        {tree.path().string(), "Scans", OVERLAP},
        {missing.string(), "Scans", "Source folder is unavailable: " + missing.string()},
        {"relative/folder", "Scans", "Choose an absolute local path or a UNC network path."},
        {scans_source.string(), "../Scans", "Invalid upload folder name: ../Scans"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.source + " -> " + bad.target);
        fs::create_directories(base / "Scans-In");
        put(base / "Scans-In" / "inside.pdf", "inside");
        put(scans_source / "scan.pdf", "scan");
        map({{SCANS_ID, bad.source, bad.target}, {MAIL_ID, mail_source.string(), "E-mail"}});

        FolderImporter run = importer();
        EXPECT_EQ(run.run(), 1);

        EXPECT_EQ(run.last_errors(), Strings{bad.error});
        EXPECT_TRUE(logs.has(Level::Warning, "Folder import failed: " + bad.error));
        EXPECT_EQ(read_file(root / "E-mail" / (std::string("Imported-") + MAIL_ID) / "mail.pdf"),
                  "mail");
        EXPECT_TRUE(fs::exists(base / "Scans-In" / "inside.pdf"));
        EXPECT_TRUE(fs::exists(scans_source / "scan.pdf"));
        fs::remove_all(root);
        put(mail_source / "mail.pdf", "mail");
    }
}

// A journal's fingerprint is a size and a time in whole numbers within their range; any
// other number makes the journal invalid instead of a size or time that was never taken.
TEST(ImportJournalTest, AFingerprintOutsideItsRangeIsNoJournal) {
    const auto journal = [](const std::string& fingerprint) {
        return "[{\"source\": \"/s/a.pdf\", \"dest\": \"/d/a.pdf\", \"temporary\": "
               "\"/d/.t\", \"fingerprint\": " +
               fingerprint + ", \"digest\": \"\"}]";
    };
    const auto entries = parse_import_journal(journal("[1024, -5]"), "imports.json");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].fingerprint.size, 1024u);
    EXPECT_EQ(entries[0].fingerprint.modified_ns, -5);
    for (const std::string bad :
         {"[1024, 1766225701000025701000000000]", "[1.5, 0]", "[-1, 0]", "[0, 2.5]",
          "[0, 9223372036854775808]", "[18446744073709551616, 0]", "[\"1\", 0]"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(parse_import_journal(journal(bad), "imports.json"), ValueError);
    }
}

TEST_F(FolderImporterTest, WhatCannotBeReadFailsTheWholeRunBeforeAnythingMoves) {
    put(scans_source / "a.pdf", "a");
    struct Case {
        std::string journal;
        std::string mappings;
    };
    const std::vector<Case> cases = {
        {"[{\"source\": ", "[]"},
        {"", "[not json"},
        {"[{\"fingerprint\": [1E400, 0]}]", "[]"},
        {"", "[1E400]"},
    };
    for (const auto& bad : cases) {
        SCOPED_TRACE(bad.journal + bad.mappings);
        fs::remove(journal_file());
        if (!bad.journal.empty()) {
            write_file(journal_file(), bad.journal);
        }
        config->set("DIRECTORIES", "folder_mappings", bad.mappings);
        EXPECT_THROW(importer().run(), JSONDecodeError);
        EXPECT_TRUE(fs::exists(scans_source / "a.pdf"));
        EXPECT_FALSE(fs::exists(root));
    }
}

// The source is altered at a point of the move; each check catches its own kind of
// change: content rewritten in place with the old size and time, and a file touched.
TEST_F(FolderImporterTest, ASourceChangedDuringTheCopyStaysForALaterRun) {
    struct Case {
        const char* name;
        ImportStep point;
        bool same_time;
    };
    for (const Case& change :
         {Case{"content", ImportStep::JOURNALED, true}, Case{"time", ImportStep::COPIED, false}}) {
        SCOPED_TRACE(change.name);
        const fs::path source = put(scans_source / "a.pdf", "original");
        const auto old_time = modified(source);
        bool changed = false;
        FolderImporter run = importer([&](ImportStep point, const fs::path& file) {
            if (point == change.point && !changed) {
                changed = true;
                write_file(file, change.same_time ? "replaced" : "original");
                set_modified(file, change.same_time ? old_time : wall.now() - 1s);
            }
        });

        EXPECT_EQ(run.run(), 0);
        ASSERT_TRUE(changed);
        EXPECT_EQ(read_file(source), change.same_time ? "replaced" : "original");
        EXPECT_EQ(test::files_below(root, test::Links::List), Strings{});
        EXPECT_EQ(journal(), json::array());

        wall.set(wall.now() + 60s);
        EXPECT_EQ(run.run(), 1);
        EXPECT_EQ(read_file(scans_dest("a.pdf")), change.same_time ? "replaced" : "original");
        EXPECT_FALSE(fs::exists(source));
        fs::remove_all(root);
    }
}

TEST_F(FolderImporterTest, ACancelledRunStopsAndItsCopyIsUndoneNextTime) {
    put(scans_source / "a.pdf", std::string(IMPORT_CHUNK_BYTES + 1, 'a'));
    put(scans_source / "b.pdf", "b");
    CancelEvent cancel;
    cancel.set();
    EXPECT_EQ(importer().run(&cancel), 0);
    EXPECT_EQ(test::files_below(root, test::Links::List), Strings{});

    cancel.clear();
    FolderImporter run = importer([&](ImportStep point, const fs::path&) {
        if (point == ImportStep::JOURNALED) {
            cancel.set();
        }
    });
    EXPECT_EQ(run.run(&cancel), 0);
    // The started group of moves stays named in the journal until the next run settles it.
    ASSERT_EQ(journal().size(), 2u);
    EXPECT_TRUE(fs::exists(journal()[0]["temporary"].get<std::string>()));
    EXPECT_TRUE(fs::exists(scans_source / "b.pdf"));

    EXPECT_EQ(importer().run(), 2);
    EXPECT_EQ(test::files_below(scans_dest(), test::Links::List), (Strings{"a.pdf", "b.pdf"}));
    EXPECT_EQ(test::files_below(scans_source, test::Links::List), Strings{});
}

TEST_F(FolderImporterTest, TheJournalLockIsHeldThroughEveryStep) {
    put(scans_source / "a.pdf", "a");
    std::vector<bool> free_at_step;
    const fs::path lock_file = journal_file().string() + ".lock";
    FolderImporter run = importer(
        [&](ImportStep, const fs::path&) { free_at_step.push_back(lock_is_free(lock_file)); });
    EXPECT_EQ(run.run(), 1);
    EXPECT_EQ(free_at_step, (std::vector<bool>{false, false, false}));
    EXPECT_TRUE(lock_is_free(lock_file));
}

// A second process runs the importer and kills itself with SIGKILL at the given step,
// as a crash or a power cut would end it there.
class ImporterCrashTest : public FolderImporterTest {
  protected:
    fs::path source = scans_source / "Sub" / "a.pdf";
    const std::string content = std::string(IMPORT_CHUNK_BYTES + 100, 'x') + "end";

    // before_crash runs in the second process just before it dies.
    void crash_at(ImportStep crash_point, const std::function<void()>& before_crash = {}) {
        put(source, content);
        test::ChildProcess child([&] {
            FolderImporter run = importer([&](ImportStep point, const fs::path&) {
                if (point == crash_point) {
                    if (before_crash) {
                        before_crash();
                    }
                    test::signal_this_process(test::Signal::Kill);
                }
            });
            run.run();
            return 0;
        });
        ASSERT_EQ(child.wait(), -SIGKILL);
        ASSERT_EQ(journal().size(), 1u);
        const json entry = journal()[0];
        EXPECT_EQ(entry["source"], source.string());
        EXPECT_EQ(entry["dest"], scans_dest("Sub/a.pdf").string());
        // The digest comes from the copy's one read of the source.
        EXPECT_EQ(entry["digest"],
                  crash_point == ImportStep::JOURNALED ? "" : crypto::sha256_hex(content));
        EXPECT_EQ(entry["fingerprint"][0], content.size());
        const std::string temporary = fs::path(entry["temporary"].get<std::string>()).filename();
        EXPECT_TRUE(temporary.starts_with(".tarvel-") && temporary.ends_with(".tmp") &&
                    temporary.size() == 8 + 32 + 4)
            << temporary;
    }
};

TEST_F(ImporterCrashTest, AMoveKilledBeforePublishingIsUndoneAndDoneAgain) {
    for (const ImportStep point : {ImportStep::JOURNALED, ImportStep::COPIED}) {
        SCOPED_TRACE(static_cast<int>(point));
        crash_at(point);
        const fs::path temporary = journal()[0]["temporary"].get<std::string>();
        EXPECT_EQ(fs::exists(temporary), point == ImportStep::COPIED);
        if (point == ImportStep::COPIED) {
            EXPECT_EQ(read_file(temporary), content);
        }
        EXPECT_FALSE(fs::exists(scans_dest("Sub/a.pdf")));
        // The folders of the pending move are kept from the empty-folder cleanup.
        EXPECT_EQ(UploadFolders(*config).protected_folders(Strings{}).count(
                      "Scans/Imported-" + std::string(SCANS_ID) + "/Sub"),
                  1u);

        EXPECT_EQ(importer().run(), 1);
        EXPECT_FALSE(fs::exists(temporary));
        EXPECT_EQ(read_file(scans_dest("Sub/a.pdf")), content);
        EXPECT_FALSE(fs::exists(source));
        EXPECT_EQ(journal(), json::array());
        EXPECT_EQ(test::files_below(root, test::Links::List),
                  Strings{"Scans/Imported-" + std::string(SCANS_ID) + "/Sub/a.pdf"});
        fs::remove_all(root);
    }
}

// The source goes only when both the published copy and the source still hold exactly
// what was copied. The edits keep size and time, so only the digests can tell.
TEST_F(ImporterCrashTest, AMoveKilledAfterPublishingDeletesOnlyAnUnchangedSource) {
    std::string edited = content;
    edited.back() = 'D';
    struct Case {
        const char* name;
        bool edit_source;
        bool edit_dest;
    };
    for (const Case& change : {Case{"unchanged", false, false}, Case{"source edited", true, false},
                               Case{"copy damaged", false, true}}) {
        SCOPED_TRACE(change.name);
        crash_at(ImportStep::PUBLISHED);
        const fs::path dest = scans_dest("Sub/a.pdf");
        EXPECT_EQ(read_file(dest), content);
        EXPECT_TRUE(fs::exists(source));
        if (change.edit_source) {
            put(source, edited);
        }
        if (change.edit_dest) {
            const auto time = modified(dest);
            write_file(dest, edited);
            set_modified(dest, time);
        }

        FolderImporter run = importer();
        EXPECT_EQ(run.run(), 0);
        const bool kept = change.edit_source || change.edit_dest;
        EXPECT_EQ(fs::exists(source), kept);
        if (kept) {
            EXPECT_EQ(read_file(source), change.edit_source ? edited : content);
        }
        EXPECT_EQ(read_file(dest), change.edit_dest ? edited : content);
        EXPECT_EQ(journal(), json::array());
        EXPECT_EQ(test::files_below(root, test::Links::List),
                  Strings{"Scans/Imported-" + std::string(SCANS_ID) + "/Sub/a.pdf"});
        fs::remove_all(root);
        fs::remove_all(scans_source / "Sub");
    }
}

// A move killed after publishing, its destination folder then swapped for a link to
// where the folder went: recovery never deletes the source on the strength of a copy
// outside the upload tree, and says why the source stays.
TEST_F(ImporterCrashTest, RecoveryNeverTrustsACopyBehindALink) {
    const fs::path moved = tree / "Sub-moved";
    crash_at(ImportStep::PUBLISHED, [&] {
        fs::rename(scans_dest("Sub"), moved);
        fs::create_symlink(moved, scans_dest("Sub"));
    });
    ASSERT_EQ(read_file(moved / "a.pdf"), content);

    FolderImporter run = importer();
    EXPECT_EQ(run.run(), 0);

    EXPECT_EQ(read_file(source), content);
    EXPECT_EQ(test::files_below(moved, test::Links::List), Strings{"a.pdf"});
    EXPECT_EQ(journal(), json::array());
    const std::string refusal =
        scans_dest("Sub").string() + " is a symbolic link and is not followed";
    EXPECT_TRUE(std::any_of(
        run.last_errors().begin(), run.last_errors().end(),
        [&](const std::string& text) { return text.find(refusal) != std::string::npos; }))
        << testing::PrintToString(run.last_errors());
}

// Runs of the importer are killed with SIGKILL at random moments, over and over, while
// their groups of moves are in flight: in the journal writes, the copies, the flushes,
// the publishing and the deletions. Whatever the moments, every document ends up
// exactly once in the upload tree with its content, and nothing else is left behind.
TEST_F(FolderImporterTest, KilledOverAndOverDuringGroupCommitsLosesAndDuplicatesNothing) {
    constexpr int FILES = static_cast<int>(IMPORT_GROUP_FILES) + 300;
    constexpr int MAX_KILLS = 60;
    std::map<std::string, std::string> documents;
    for (int i = 0; i < FILES; ++i) {
        const std::string relative =
            "S" + std::to_string(i % 7) + "/doc" + std::to_string(i) + ".pdf";
        documents[relative] = std::string(static_cast<std::size_t>(i * 37 % 9000), 'x') +
                              " document " + std::to_string(i);
        put(scans_source / relative, documents[relative]);
    }
    const unsigned seed = std::random_device()();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_us(0, 200000);

    int kills = 0;
    while (kills < MAX_KILLS && !test::files_below(scans_source, test::Links::List).empty()) {
        test::ChildProcess child([&] {
            importer().run();
            return 0;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
        child.kill_hard();
        kills += child.wait() == -SIGKILL ? 1 : 0;
    }
    EXPECT_GT(kills, 0);
    importer().run();

    Strings expected;
    for (const auto& [relative, content] : documents) {
        expected.push_back("Scans/Imported-" + std::string(SCANS_ID) + "/" + relative);
        EXPECT_EQ(read_file(scans_dest(relative)), content) << relative;
    }
    EXPECT_EQ(test::files_below(root, test::Links::List), expected);
    EXPECT_EQ(test::files_below(scans_source, test::Links::List), Strings{});
    EXPECT_EQ(journal(), json::array());
}

}  // namespace
}  // namespace tarvel::core
