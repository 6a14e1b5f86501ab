/*
 * Checks ReadOnlyFile both when opened by path and when opened by name through an OpenFolder; the
 * two ways have to behave alike. One test reads at several offsets after the name has passed to
 * another file, the other compares the exact error text for names that must not be opened.
 */
#include "platforms/base/read_only_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platforms/base/open_folder.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// Makes room for count bytes and then cuts the string to the number really read, so a short read
// gives a short string. In a file of ten bytes, offset 6 with count 100 gives the last four, and
// offset 10 gives none.
std::string read_at(const ReadOnlyFile& file, std::uint64_t offset, std::size_t count) {
    std::string buffer(count, '\0');
    buffer.resize(file.read_at(offset, buffer.data(), count));
    return buffer;
}

TEST(ReadOnlyFileTest, ReadsFromAnyOffsetWhatWasOpenedWhateverBecomesOfTheName) {
    test::TempDir dir;
    write_file(dir / "a.pdf", "0123456789");
    const OpenFolder folder = OpenFolder::open(dir.path());
    const ReadOnlyFile by_path = ReadOnlyFile::open(dir / "a.pdf");
    const ReadOnlyFile by_name = folder.open_for_reading("a.pdf");
    // Removing the name first makes the next write create a new file. Writing over the old one in
    // place would change the very file that the two objects hold open.
    fs::remove(dir / "a.pdf");
    write_file(dir / "a.pdf", "another content");

    for (const ReadOnlyFile* file : {&by_path, &by_name}) {
        EXPECT_EQ(file->size(), 10u);
        EXPECT_EQ(read_at(*file, 0, 4), "0123");
        EXPECT_EQ(read_at(*file, 6, 100), "6789");
        EXPECT_EQ(read_at(*file, 0, 10), "0123456789");
        EXPECT_EQ(read_at(*file, 10, 4), "");
    }
}

TEST(ReadOnlyFileTest, RefusesWhatIsMissingALinkAndWhatIsNoRegularFile) {
    test::TempDir dir;
    write_file(dir / "target.pdf", "secret");
    fs::create_symlink(dir / "target.pdf", dir / "link.pdf");
    fs::create_directory(dir / "folder.pdf");
    // A pipe without a writer would block a plain open for reading, so this case also shows that
    // opening it returns.
    ASSERT_EQ(::mkfifo((dir / "pipe.pdf").c_str(), 0600), 0);
    const OpenFolder folder = OpenFolder::open(dir.path());
    struct Case {
        std::string name;
        std::string reason;
    };
    // The first two reasons are the system's own texts for ENOENT and ELOOP, the latter being what
    // open gives for a link it was told not to follow. The other two cases share one wording,
    // which is no system text.
    const std::vector<Case> cases{{"missing.pdf", "No such file or directory"},
                                  {"link.pdf", "Too many levels of symbolic links"},
                                  {"folder.pdf", "no regular file"},
                                  {"pipe.pdf", "no regular file"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The message names the full path even when only the name in the folder was passed.
        const std::string expected = "Cannot open " + (dir / c.name).string() + ": " + c.reason;
        for (const bool relative : {false, true}) {
            try {
                if (relative) {
                    (void)folder.open_for_reading(c.name);
                } else {
                    (void)ReadOnlyFile::open(dir / c.name);
                }
                ADD_FAILURE() << "opened " << c.name;
            } catch (const OSError& e) {
                EXPECT_EQ(e.what(), expected);
            }
        }
    }
}

}  // namespace
}  // namespace tarvel::platform
