/*
 * Holds folders open, works on names inside them, and checks through plain paths what became of
 * the files. The fixture gives each test the folders `from` and `to` under one temporary folder;
 * tests that need a second file system ask for one and skip without it. Errors matter by type: a
 * taken name is a FileExistsError and a link met on a walk below a root is a LinkRefusedError,
 * while other failures are expected as OSError. Where links cannot be made, their cases are
 * dropped and the test ends as skipped.
 */
#include "platforms/base/open_folder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "common/path_text.hpp"
#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/file_lock.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class OpenFolderTest : public testing::Test {
  protected:
    test::TempDir dir;
    fs::path from = dir / "from";
    fs::path to = dir / "to";
    // Empty where links can be made; else the link cases are left out, for this reason.
    const std::string no_links = test::links_missing_reason();

    void SetUp() override {
        fs::create_directories(from);
        fs::create_directories(to);
    }
    // Set by link() when it makes nothing and read in TearDown, so a test that asked for no link
    // is not marked as skipped.
    bool links_left_out = false;

    void TearDown() override {
        // Skipping at the end lets the checks without links run first. After a failure the skip is
        // left out, so the failure stands as the result.
        if (links_left_out && !HasFailure()) {
            GTEST_SKIP() << no_links << "; the link cases were left out";
        }
    }
    // A link at `link` where the system makes links; true when it made one.
    bool link(const fs::path& target, const fs::path& at) {
        if (!no_links.empty()) {
            links_left_out = true;
            return false;
        }
        test::create_link(target, at);
        return true;
    }
};

TEST_F(OpenFolderTest, RenamesIntoAnotherFolderOnlyWhileTheNameIsFree) {
    write_file(from / "a.pdf", "new");
    write_file(to / "taken.pdf", "old");
    // The link's target does not exist, so a check that followed the link would take the name for
    // free.
    const bool linked = link(dir / "nowhere", to / "link.pdf");
    const OpenFolder source = OpenFolder::open(from);
    const OpenFolder target = OpenFolder::open(to);

    for (const auto* taken : {"taken.pdf", "link.pdf"}) {
        // The std::string makes this a comparison of text; two plain char pointers would be
        // compared by address.
        if (taken == std::string("link.pdf") && !linked) {
            continue;
        }
        EXPECT_THROW(source.rename_no_replace("a.pdf", target, taken), FileExistsError) << taken;
    }
    EXPECT_EQ(read_file(to / "taken.pdf"), "old");
    // Where no link was made both sides are false, so the check holds on either kind of system.
    EXPECT_EQ(fs::is_symlink(to / "link.pdf"), linked);

    source.rename_no_replace("a.pdf", target, "a_1.pdf");

    EXPECT_FALSE(fs::exists(from / "a.pdf"));
    EXPECT_EQ(read_file(to / "a_1.pdf"), "new");
}

// Callers move a file some other way after any failure but a taken name.
TEST_F(OpenFolderTest, OtherFailuresAreNotReportedAsATakenName) {
    const OpenFolder source = OpenFolder::open(from);
    const OpenFolder target = OpenFolder::open(to);
    try {
        source.rename_no_replace("missing.pdf", target, "missing.pdf");
        FAIL() << "renamed a missing file";
    } catch (const FileExistsError& e) {
        // Caught ahead of OSError, so a failure reported as a taken name fails the test while an
        // OSError of another kind passes.
        FAIL() << e.what();
    } catch (const OSError&) {
    }

    const auto other_file_system = test::folder_on_other_file_system(from);
    if (!other_file_system) {
        GTEST_SKIP() << "no second file system";
    }
    const fs::path shm = *other_file_system;
    write_file(from / "a.pdf", "doc");
    // Two reasons to fail now hold at once: the name is taken and the file systems differ. The
    // second has to be the one reported, or callers would not go on to move the file another way.
    write_file(shm / "a.pdf", "other");
    const OpenFolder other = OpenFolder::open(shm);
    try {
        source.rename_no_replace("a.pdf", other, "a.pdf");
        // ADD_FAILURE lets the test go on where FAIL would return, so the folder on the other file
        // system is still removed at the end.
        ADD_FAILURE() << "renamed across file systems";
    } catch (const FileExistsError& e) {
        ADD_FAILURE() << "a name on another file system counted as taken: " << e.what();
    } catch (const OSError&) {
    }
    EXPECT_EQ(read_file(from / "a.pdf"), "doc");
    EXPECT_EQ(read_file(shm / "a.pdf"), "other");
    fs::remove_all(shm);
}

// A record never takes the place of a document that happens to have its name, nor
// writes through a link.
TEST_F(OpenFolderTest, CreatesAFileOnlyWhileItsNameIsFree) {
    write_file(to / "a.pdf.metadata", "a document of that name");
    // Points at a name that does not exist, so a write through the link would create `elsewhere`,
    // which is looked for below.
    const bool linked = link(dir / "elsewhere", to / "c.pdf.metadata");
    const OpenFolder target = OpenFolder::open(to);

    EXPECT_THROW(target.write_file("a.pdf.metadata", "{\"a\":1}"), FileExistsError);
    if (linked) {
        EXPECT_THROW(target.write_file("c.pdf.metadata", "{}"), FileExistsError);
    }
    target.write_file("b.pdf.metadata", "{\"b\":2}");

    EXPECT_EQ(read_file(to / "a.pdf.metadata"), "a document of that name");
    EXPECT_FALSE(fs::exists(dir / "elsewhere"));
    EXPECT_EQ(read_file(to / "b.pdf.metadata"), "{\"b\":2}");
}

TEST_F(OpenFolderTest, KeepsActingOnTheFolderFirstOpenedWhenItIsRenamed) {
    const OpenFolder target = OpenFolder::open(to);
    // From here on the path `to` names nothing, so the write can succeed only through the folder
    // that is held open.
    fs::rename(to, dir / "moved");

    target.write_file("a.json", "x");

    EXPECT_EQ(read_file(dir / "moved" / "a.json"), "x");
    EXPECT_FALSE(fs::exists(to));
}

TEST_F(OpenFolderTest, AMissingFolderCannotBeOpened) {
    EXPECT_THROW(OpenFolder::open(dir / "missing"), OSError);
    write_file(dir / "file", "x");
    EXPECT_THROW(OpenFolder::open(dir / "file"), OSError);
}

TEST_F(OpenFolderTest, AWalkBelowARootNeverFollowsALinkAndMakesWhatIsMissing) {
    fs::create_directories(dir / "outside");
    fs::create_directories(from / "a" / "b");
    write_file(from / "a" / "file", "no folder");
    // True only when both links were made; if the first cannot be, the second is not tried.
    const bool linked =
        link(dir / "outside", from / "a" / "link") && link(dir / "outside", from / "top-link");

    // `a/b` is there already, while `new` and `deeper` are made on the way because the last
    // argument is true.
    const OpenFolder made = OpenFolder::open_below(from, "a/b/new/deeper", true);
    made.write_file("x", "made");
    EXPECT_EQ(read_file(from / "a" / "b" / "new" / "deeper" / "x"), "made");
    EXPECT_EQ(made.path(), from / "a" / "b" / "new" / "deeper");

    // The link stands as the last part, in the middle and directly below the root. The last path
    // climbs out by name alone: `a/..` is the root, one more `..` is the temporary folder, and
    // `outside` exists there, so the refusal is not for want of a folder.
    for (const fs::path relative : {"a/link", "a/link/sub", "top-link", "a/../../outside"}) {
        SCOPED_TRACE(path_text(relative));
        if (!linked && relative != "a/../../outside") {
            continue;
        }
        EXPECT_THROW(OpenFolder::open_below(from, relative, false), LinkRefusedError);
        // Asked to make what is missing, a walk that followed `a/link/sub` would leave `sub` in
        // `outside`, which has to be empty afterwards.
        EXPECT_THROW(OpenFolder::open_below(from, relative, true), LinkRefusedError);
    }
    EXPECT_TRUE(fs::is_empty(dir / "outside")) << "nothing made through a link";
    try {
        OpenFolder::open_below(from, "a/missing", false);
        FAIL() << "opened a missing folder";
    } catch (const LinkRefusedError& e) {
        FAIL() << "a missing folder counted as a link: " << e.what();
    } catch (const OSError&) {
    }
    try {
        // Making missing folders is allowed here, yet a file in the way must neither be replaced
        // nor be reported as a link.
        OpenFolder::open_below(from, "a/file", true);
        FAIL() << "opened a file as a folder";
    } catch (const LinkRefusedError& e) {
        FAIL() << "a file counted as a link: " << e.what();
    } catch (const OSError&) {
    }
    EXPECT_EQ(read_file(from / "a" / "file"), "no folder");
}

// What goes by a name in a held folder acts on that name only: a link is removed or
// refused as itself, and the file it points to stays as it was.
TEST_F(OpenFolderTest, RemovesAndReadsANameNeverThroughALink) {
    write_file(dir / "target.pdf", "elsewhere");
    // The content is 200003 bytes, and the different ending shows a tail that was lost or put out
    // of order.
    write_file(from / "a.pdf", std::string(200000, 'a') + "end");
    const bool linked = link(dir / "target.pdf", from / "link.pdf");
    fs::create_directories(from / "empty");
    fs::create_directories(from / "full");
    write_file(from / "full" / "x.pdf", "x");
    const bool piped = test::make_fifo(from / "pipe");
    const OpenFolder folder = OpenFolder::open(from);

    std::string read;
    // The callback appends, so the result is the same whether the content comes in one chunk or in
    // many.
    folder.read_file("a.pdf", [&](std::string_view chunk) { read += chunk; });
    EXPECT_EQ(read, std::string(200000, 'a') + "end");
    // Where the link or the pipe could not be made, the name is simply missing and is refused as
    // well, so no case needs leaving out. Opening a pipe to read can block until a writer comes;
    // this read has to fail instead of hanging.
    for (const auto* refused : {"link.pdf", "empty", "pipe", "missing.pdf"}) {
        EXPECT_THROW(folder.read_file(refused, [](std::string_view) {}), OSError) << refused;
    }

    // The result tells whether there was something to remove: a missing name gives false, which is
    // also what `link.pdf` is where no link was made.
    EXPECT_EQ(folder.remove("link.pdf"), linked);
    EXPECT_EQ(folder.remove("pipe"), piped);
    EXPECT_TRUE(folder.remove("empty"));
    EXPECT_FALSE(folder.remove("missing.pdf"));
    // A folder with content throws, unlike a missing name, which returns false.
    EXPECT_THROW(folder.remove("full"), OSError);
    EXPECT_FALSE(fs::exists(fs::symlink_status(from / "link.pdf")));
    EXPECT_FALSE(fs::exists(from / "empty"));
    EXPECT_EQ(read_file(dir / "target.pdf"), "elsewhere");
    EXPECT_EQ(read_file(from / "full" / "x.pdf"), "x");
}

// Only an empty folder goes: a file, a link (also one to an empty folder) and a folder
// that holds anything stay as they were.
TEST_F(OpenFolderTest, RemovesOnlyAnEmptyFolder) {
    fs::create_directories(dir / "outside-empty");
    fs::create_directories(from / "empty");
    fs::create_directories(from / "full" / "sub");
    write_file(from / "empty.pdf", "");
    const bool linked = link(dir / "outside-empty", from / "link");
    const OpenFolder folder = OpenFolder::open(from);
    struct Case {
        const char* name;
        bool removed;
    };
    const Case cases[] = {{"empty", true},
                          {"full", false},
                          {"empty.pdf", false},
                          {"link", false},
                          {"missing", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Looks at the name itself and not through a link. It is noted before the call because
        // `link` may not have been made and `missing` never was.
        const bool existed = fs::exists(fs::symlink_status(from / c.name));
        if (c.removed) {
            EXPECT_NO_THROW(folder.remove_empty_folder(c.name));
        } else {
            EXPECT_THROW(folder.remove_empty_folder(c.name), OSError);
        }
        // For `empty` this expects true && !true, so gone; for `full` true && !false, so still
        // there; for `missing` false, so nothing was made.
        EXPECT_EQ(fs::exists(fs::symlink_status(from / c.name)), existed && !c.removed);
    }
    EXPECT_TRUE(fs::is_directory(from / "full" / "sub"));
    EXPECT_EQ(fs::is_symlink(from / "link"), linked);
    EXPECT_TRUE(fs::is_directory(dir / "outside-empty"));
}

// A status by name in the folder and by path agree, and neither looks through a link.
TEST_F(OpenFolderTest, TellsAStatusWithoutFollowingALink) {
    // In steps of 100 ns, the finest time some systems keep.
    constexpr std::int64_t time = 1'700'000'000'123'456'700;
    write_file(from / "a.pdf", "12345");
    set_file_times(from / "a.pdf", time);
    const bool linked = link(from / "a.pdf", from / "link.pdf");
    fs::create_directories(from / "sub");
    const bool piped = test::make_fifo(from / "pipe");
    const OpenFolder folder = OpenFolder::open(from);
    struct Case {
        const char* name;
        bool exists;
        bool regular;
    };
    // A link to a regular file counts as not regular, since the status is that of the link.
    const Case cases[] = {{"a.pdf", true, true},
                          {"link.pdf", linked, false},
                          {"sub", true, false},
                          {"pipe", piped, false},
                          {"missing.pdf", false, false}};
    for (const auto& c : cases) {
        const auto in_folder = folder.status(c.name);
        const auto by_path = file_status(from / c.name);
        // These stop the test on a mismatch, because the values are dereferenced just below.
        ASSERT_EQ(in_folder.has_value(), c.exists) << c.name;
        ASSERT_EQ(by_path.has_value(), c.exists) << c.name;
        if (c.exists) {
            EXPECT_EQ(in_folder->regular, c.regular) << c.name;
            EXPECT_EQ(by_path->regular, c.regular) << c.name;
            EXPECT_EQ(in_folder->changed_ns, by_path->changed_ns) << c.name;
        }
    }
    const auto file = folder.status("a.pdf");
    EXPECT_EQ(file->size, 5u);
    EXPECT_EQ(file->modified_ns, time);
    // A rewrite shows in the change time even where the size and time are set back.
    write_file(from / "a.pdf", "54321");
    // Both contents are 5 bytes long, and with the old time put back neither size nor modification
    // time shows the rewrite.
    set_file_times(from / "a.pdf", time);
    const auto rewritten = folder.status("a.pdf");
    EXPECT_EQ(rewritten->size, file->size);
    EXPECT_EQ(rewritten->modified_ns, file->modified_ns);
    // Not strictly greater, as both changes may fall within one step of the file system's clock.
    EXPECT_GE(rewritten->changed_ns, file->changed_ns);
}

// Across file systems a move is a copy with the file's time, and the source goes only
// once the copy is in place; a taken name stops it with both files as they were.
TEST_F(OpenFolderTest, AMoveToAnotherFileSystemCopiesAndNeverReplaces) {
    const auto other_file_system = test::folder_on_other_file_system(from);
    if (!other_file_system) {
        GTEST_SKIP() << "no second file system";
    }
    const fs::path shm = *other_file_system;
    write_file(from / "a.pdf", "doc");
    // Three hours back, so a copy that merely got the time of copying would not match.
    const auto time = fs::last_write_time(from / "a.pdf") - std::chrono::hours(3);
    fs::last_write_time(from / "a.pdf", time);
    write_file(from / "b.pdf", "new");
    write_file(shm / "b.pdf", "old");
    const OpenFolder source = OpenFolder::open(from);
    const OpenFolder other = OpenFolder::open(shm);

    source.move_file("a.pdf", other, "a.pdf");
    EXPECT_THROW(source.move_file("b.pdf", other, "b.pdf"), FileExistsError);

    EXPECT_FALSE(fs::exists(from / "a.pdf"));
    EXPECT_EQ(read_file(shm / "a.pdf"), "doc");
    EXPECT_EQ(fs::last_write_time(shm / "a.pdf"), time);
    EXPECT_EQ(read_file(from / "b.pdf"), "new");
    EXPECT_EQ(read_file(shm / "b.pdf"), "old");
    // The folder was asked for by this test, which clears it away itself; the EXPECT checks above
    // do not return early, so this is reached after their failures too.
    fs::remove_all(shm);
}

// A scanner still writing a document holds it open for writing; such a file, and one
// under another holder's exclusive lock, is not ready. Readers do not hold it back, and
// once every holder is gone the file is ready again.
TEST_F(OpenFolderTest, AFileOpenForWritingOrLockedIsNotReady) {
    write_file(from / "scan.pdf", "document content");
    const OpenFolder folder = OpenFolder::open(from);
    struct Case {
        const char* name;
        // A shared_ptr<void> lets holders of unlike types share one table, and it still runs the
        // right destructor when it goes, which closes the file or drops the lock.
        std::function<std::shared_ptr<void>()> hold;
        bool locked;
    };
    // The stream opens in append mode because plain output would empty the file, and its content
    // is checked after the loop.
    const Case cases[] = {
        {"open for writing",
         [&] { return std::make_shared<std::ofstream>(from / "scan.pdf", std::ios::app); }, true},
        {"under an exclusive lock",
         [&] { return std::make_shared<FileLock>(*FileLock::try_acquire(from / "scan.pdf")); },
         true},
        {"open for reading",
         [&] { return std::make_shared<ReadOnlyFile>(folder.open_for_reading("scan.pdf")); },
         false},
        {"held by nobody", [] { return std::shared_ptr<void>(); }, false},
    };
    for (const auto& c : cases) {
        {
            // Lives to the end of the inner block, so the check after that block sees the file
            // with the holder gone.
            const auto holder = c.hold();
            EXPECT_EQ(folder.is_file_locked("scan.pdf"), c.locked) << c.name;
        }
        EXPECT_FALSE(folder.is_file_locked("scan.pdf")) << c.name << ", after the holder went";
    }
    EXPECT_EQ(read_file(from / "scan.pdf"), "document content");

    // Here the writer's handle comes from the folder itself, in the same process, and it still
    // counts as a holder until it is closed.
    ExclusiveFile being_written = folder.create_exclusive("new.pdf");
    being_written.write("half");
    EXPECT_TRUE(folder.is_file_locked("new.pdf"));
    being_written.close();
    EXPECT_FALSE(folder.is_file_locked("new.pdf"));

    // A name that cannot be opened counts as not ready, and asking must not create it.
    EXPECT_TRUE(folder.is_file_locked("missing.pdf"));
    EXPECT_FALSE(fs::exists(from / "missing.pdf"));
    if (link(from / "scan.pdf", from / "link.pdf")) {
        // The file behind the link is free by now, so the answer comes from the name being a link.
        EXPECT_TRUE(folder.is_file_locked("link.pdf"));
    }
}

}  // namespace
}  // namespace tarvel::platform
