/*
 * Checks that entry_kind names the entry itself and never what a link leads to. A table gives each
 * name, the kind expected and, for links, a function that makes the entry just before it is asked
 * about. Both overloads, with and without an error code, must agree on every case that runs.
 */
#include "platforms/base/entry_kind.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <string>
#include <system_error>

#include "common/path_text.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

// The entries an upload folder may hold, links among them; none is followed.
TEST(EntryKind, EveryEntryOfAnUploadFolderIsSeenAsItIsNotAsItPointsTo) {
    test::TempDir dir;
    const fs::path folder = dir / utf8_path("Upload \xC3\xA4");
    fs::create_directories(folder / "real folder");
    std::ofstream(folder / utf8_path("\xE6\x96\x87.pdf")) << "pdf";

    // An empty make means there is nothing to create: the entry was written above, or is meant to
    // be absent.
    struct Case {
        std::string name;
        EntryKind kind;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"\xE6\x96\x87.pdf", EntryKind::File, nullptr},
        {"real folder", EntryKind::Folder, nullptr},
        {"absent.pdf", EntryKind::Missing, nullptr},
        {"link to a file", EntryKind::Link,
         [&](const fs::path& at) {
             test::create_link(folder / utf8_path("\xE6\x96\x87.pdf"), at);
         }},
        {"link to a folder", EntryKind::Link,
         [&](const fs::path& at) { test::create_link(folder / "real folder", at); }},
        {"dangling link", EntryKind::Link,
         [&](const fs::path& at) { test::create_link(dir / "nowhere", at); }},
        {"link to the folder's parent", EntryKind::Link,
         [&](const fs::path& at) { test::create_link(dir.path(), at); }},
    };
    std::string skipped;
    for (const auto& c : cases) {
        const fs::path path = folder / utf8_path(c.name);
        // Only the link cases are left out; the file, the folder and the absent name are checked
        // under Wine too.
        if (c.make && test::under_wine()) {
            skipped += " '" + c.name + "'";
            continue;
        }
        if (c.make) {
            c.make(path);
        }
        EXPECT_EQ(entry_kind(path), c.kind) << c.name;
        std::error_code error;
        EXPECT_EQ(entry_kind(path, error), c.kind) << c.name;
        // This holds for absent.pdf as well: a missing entry is an answer, not an error.
        EXPECT_FALSE(error) << c.name;
    }
    EXPECT_EQ(entry_kind(folder / "absent" / "below.pdf"), EntryKind::Missing);
    // Skipping returns from the test, so it comes after all the checks that could run.
    if (!skipped.empty()) {
        GTEST_SKIP() << "Wine makes no symbolic links or junctions (CreateSymbolicLinkW "
                        "reports success and makes nothing); not checked:"
                     << skipped;
    }
}

}  // namespace
}  // namespace tarvel::platform
