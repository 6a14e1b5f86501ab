/*
 * Opens files in two ways, by full path and by name within an OpenFolder, and expects the same
 * from both. An opened file stays tied to its content when the name moves on, and anything but a
 * regular file is refused with a message that gives the path and the reason. The local read_at
 * turns the byte count of a read into a string that can be compared.
 */
#include "platforms/base/read_only_file.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/path_text.hpp"
#include "platforms/base/open_folder.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// The buffer starts at the requested size and is cut to the number of bytes read. Asking for 100
// bytes at offset 6 of a ten-byte file therefore returns the four bytes "6789".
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
    // Both files are already open here. The old file gets another name and a new one takes its
    // place, so a reader that opened the name again would return the wrong content. On Windows the
    // rename also needs handles that share deletion.
    fs::rename(dir / "a.pdf", dir / "moved.pdf");
    write_file(dir / "moved.pdf.new", "another content");
    fs::rename(dir / "moved.pdf.new", dir / "a.pdf");

    for (const ReadOnlyFile* file : {&by_path, &by_name}) {
        EXPECT_EQ(file->size(), 10u);
        EXPECT_EQ(read_at(*file, 0, 4), "0123");
        EXPECT_EQ(read_at(*file, 6, 100), "6789");
        EXPECT_EQ(read_at(*file, 0, 10), "0123456789");
        // An offset equal to the size is the end of the file: it gives no bytes and no error.
        EXPECT_EQ(read_at(*file, 10, 4), "");
    }
}

// The system's own texts for a missing file and a link; Windows' words differ from
// Wine's, so there any text will do for a missing file.
#ifdef _WIN32
const std::string MISSING_REASON;
const std::string LINK_REASON = "a link, which is not followed";
#else
const std::string MISSING_REASON = "No such file or directory";
const std::string LINK_REASON = "Too many levels of symbolic links";
#endif

TEST(ReadOnlyFileTest, RefusesWhatIsMissingALinkAndWhatIsNoRegularFile) {
    test::TempDir dir;
    write_file(dir / "target.pdf", "secret");
    const std::string no_links = test::links_missing_reason();
    if (no_links.empty()) {
        // The target is an ordinary readable file, so a refusal can only be due to the link
        // itself.
        test::create_link(dir / "target.pdf", dir / "link.pdf");
    }
    fs::create_directory(dir / "folder.pdf");
    const bool piped = test::make_fifo(dir / "pipe.pdf");
    const OpenFolder folder = OpenFolder::open(dir.path());
    struct Case {
        std::string name;
        std::string reason;
        bool made = true;
    };
    const std::vector<Case> cases{{"missing.pdf", MISSING_REASON},
                                  {"link.pdf", LINK_REASON, no_links.empty()},
                                  {"folder.pdf", "no regular file"},
                                  {"pipe.pdf", "no regular file", piped}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.made) {
            continue;
        }
        // The message holds the full path even when the file was opened by its bare name in the
        // folder.
        const std::string prefix = "Cannot open " + path_text(dir / c.name) + ": ";
        for (const bool relative : {false, true}) {
            try {
                if (relative) {
                    (void)folder.open_for_reading(c.name);
                } else {
                    (void)ReadOnlyFile::open(dir / c.name);
                }
                // Reached only when the open did not throw.
                ADD_FAILURE() << "opened " << c.name;
            } catch (const OSError& e) {
                const std::string text = e.what();
                if (c.reason.empty()) {
                    EXPECT_TRUE(text.starts_with(prefix) && text.size() > prefix.size()) << text;
                } else {
                    EXPECT_EQ(text, prefix + c.reason);
                }
            }
        }
    }
    // GTEST_SKIP leaves the test, so it comes last, after the other cases have been checked.
    if (!no_links.empty()) {
        GTEST_SKIP() << no_links << "; the link case was left out";
    }
}

}  // namespace
}  // namespace tarvel::platform
