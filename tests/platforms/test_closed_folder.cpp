/*
 * Checks what access remains on a folder after close_to_others. One test opens a folder to
 * everyone, closes it and reads the access back as text: an access list on Windows, an octal mode
 * elsewhere. The other expects an error that names the path.
 */
#include "platforms/base/folder_access.hpp"

#include <gtest/gtest.h>

#include <string>

#include "common/error.hpp"
#include "common/path_text.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

// Opened wide first, as a permissive umask or an inheriting parent would leave it.
TEST(ClosedFolder, OnlyOwnerAdministratorsAndSystemKeepAccess) {
    test::TempDir dir;
    const fs::path folder = dir / utf8_path("Brovik Tarvel \xC3\xA4");
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::all, fs::perm_options::replace);

    close_to_others(folder);

    const std::string access = test::access_text(folder);
#ifdef _WIN32
    // A list that does start with D:P is still checked under Wine.
    if (test::under_wine() && !access.starts_with("D:P")) {
        GTEST_SKIP() << "Wine keeps no access list that SetNamedSecurityInfoW sets (it reports "
                        "success and reads back its default: "
                     << access << ")";
    }
    // In this notation D: opens the access list and P protects it from entries inherited from the
    // parent folder.
    EXPECT_TRUE(access.starts_with("D:P")) << access;
    for (const char* entry : {"(A;OICI;FA;;;SY)", "(A;OICI;FA;;;BA)", "(A;OICI;FA;;;OW)"}) {
        EXPECT_NE(access.find(entry), std::string::npos) << entry << " in " << access;
    }
    // Built-in users, everyone and authenticated users must have no entry.
    for (const char* others : {";BU)", ";WD)", ";AU)"}) {
        EXPECT_EQ(access.find(others), std::string::npos) << others << " in " << access;
    }
#else
    // The group may still read and enter; others get nothing.
    EXPECT_EQ(access, "750");
#endif
}

TEST(ClosedFolder, AMissingFolderFailsWithItsPath) {
    test::TempDir dir;
    try {
        close_to_others(dir / "missing");
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_NE(std::string(e.what()).find("missing"), std::string::npos) << e.what();
    }
}

}  // namespace
}  // namespace tarvel::platform
