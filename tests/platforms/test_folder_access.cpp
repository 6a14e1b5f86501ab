// Access lists of real folders, read back with libacl.
#include "platforms/base/folder_access.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "support/access_list.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using test::access_rights;

// Counts all entries, the base ones for owner, group and others included. A folder without a
// default list yields an empty list, hence 0 for ACL_TYPE_DEFAULT. The list belongs to the caller
// and is freed after counting.
int entry_count(const fs::path& path, acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    const int count = acl_entries(acl);
    acl_free(acl);
    return count;
}

// Uses lstat, so a link would report its own mode and not that of its target.
mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode;
}

// Builds a tree with files at two depths and two links that lead out of it, one to a file and one
// to a folder, so that a grant which follows links shows up in outside. Skipping in SetUp also
// keeps the test body from running.
class FolderAccessTest : public testing::Test {
  protected:
    void SetUp() override {
        const passwd* nobody = ::getpwnam("nobody");
        if (nobody == nullptr) {
            GTEST_SKIP() << "the tests name the account nobody, which this system lacks";
        }
        uid = nobody->pw_uid;
        fs::create_directories(top / "sub" / "deeper");
        test::write_file(top / "a.txt", "a");
        test::write_file(top / "sub" / "b.txt", "b");
        test::write_file(outside / "secret.txt", "s");
        fs::create_symlink(outside / "secret.txt", top / "sub" / "link.txt");
        fs::create_directory_symlink(outside, top / "linked-folder");
    }

    test::TempDir dir;
    fs::path top = dir / "top";
    fs::path outside = dir / "outside";
    uid_t uid = 0;
};

TEST_F(FolderAccessTest, ATreeGrantReachesEverythingBelowAndWhatComesLater) {
    // Taken before the grant, because an access list with a mask shows that mask in the group bits
    // of the mode. The comparison at the end proves that revoking restores them.
    const mode_t file_mode = mode_of(top / "a.txt");
    grant_access(top, "nobody", AccessScope::Tree);
    for (const fs::path& path : {top, top / "sub", top / "sub" / "deeper"}) {
        EXPECT_EQ(access_rights(path, uid), "rwx") << path;
        // The access list governs the folder itself; the default list is what entries created in
        // it later inherit, so a tree grant needs both.
        EXPECT_EQ(access_rights(path, uid, ACL_TYPE_DEFAULT), "rwx") << path;
    }
    EXPECT_EQ(access_rights(top / "a.txt", uid), "rwx");
    EXPECT_EQ(access_rights(top / "sub" / "b.txt", uid), "rwx");
    // Links lead nowhere: what they name keeps its list.
    EXPECT_EQ(access_rights(outside / "secret.txt", uid), std::nullopt);
    EXPECT_EQ(access_rights(outside, uid), std::nullopt);

    test::write_file(top / "sub" / "deeper" / "new.txt", "n");
    EXPECT_TRUE(access_rights(top / "sub" / "deeper" / "new.txt", uid).has_value())
        << "a file made later inherits the entry";

    // The grant named the account "nobody" and the revoke names it ".\nobody"; both must resolve
    // to the same entry.
    revoke_access(top, ".\\nobody", AccessScope::Tree);
    for (const fs::path& path : {top, top / "sub", top / "a.txt", top / "sub" / "b.txt",
                                 top / "sub" / "deeper" / "new.txt"}) {
        EXPECT_EQ(access_rights(path, uid), std::nullopt) << path;
    }
    EXPECT_EQ(entry_count(top, ACL_TYPE_DEFAULT), 0) << "no default list is left behind";
    // Three entries are owner, group and others. A mask left behind would make it four.
    EXPECT_EQ(entry_count(top / "a.txt", ACL_TYPE_ACCESS), 3) << "the list is the mode again";
    EXPECT_EQ(mode_of(top / "a.txt"), file_mode);
}

// A file replaced through a new file keeps the access the folder passes on.
TEST_F(FolderAccessTest, FilesDirectlyInAFolderOnly) {
    grant_access(top, "nobody", AccessScope::FilesDirectlyIn);
    EXPECT_EQ(access_rights(top, uid), "rwx");
    EXPECT_EQ(access_rights(top / "a.txt", uid), "rwx");
    // The subfolder gets neither an entry nor a default list, so nothing made below it later
    // inherits access either.
    EXPECT_EQ(access_rights(top / "sub", uid), std::nullopt);
    EXPECT_EQ(access_rights(top / "sub", uid, ACL_TYPE_DEFAULT), std::nullopt);
    EXPECT_EQ(access_rights(top / "sub" / "b.txt", uid), std::nullopt);
    // The rename puts a different inode under the old name, with its own list. The entry found
    // afterwards was therefore inherited when a.txt.new was created in top.
    test::write_file(top / "a.txt.new", "replaced");
    fs::rename(top / "a.txt.new", top / "a.txt");
    EXPECT_EQ(access_rights(top / "a.txt", uid), "rwx");

    revoke_access(top, "nobody", AccessScope::FilesDirectlyIn);
    EXPECT_EQ(access_rights(top, uid), std::nullopt);
    EXPECT_EQ(entry_count(top, ACL_TYPE_DEFAULT), 0);
    EXPECT_EQ(access_rights(top / "a.txt", uid), std::nullopt);
}

TEST_F(FolderAccessTest, TraverseGivesOnlyPassageAndGrantsAddUp) {
    grant_access(top, "nobody", AccessScope::Traverse);
    EXPECT_EQ(access_rights(top, uid), "--x");
    EXPECT_EQ(access_rights(top / "a.txt", uid), std::nullopt);
    grant_access(top, "nobody", AccessScope::Traverse);
    // Five entries are owner, the named account, group, mask and others. Repeating the grant must
    // not add a second entry for the account.
    EXPECT_EQ(entry_count(top, ACL_TYPE_ACCESS), 5) << "one entry for the account, and the mask";
    grant_access(top, "nobody", AccessScope::FilesDirectlyIn);
    // The wider grant widens the existing entry from "--x" to "rwx", and the count stays at five.
    EXPECT_EQ(access_rights(top, uid), "rwx");
    EXPECT_EQ(entry_count(top, ACL_TYPE_ACCESS), 5);
    // Revoking removes the account's whole entry from the folder, even though the scope named is
    // the narrower of the two granted.
    revoke_access(top, "nobody", AccessScope::Traverse);
    EXPECT_EQ(access_rights(top, uid), std::nullopt);
}

TEST_F(FolderAccessTest, UnknownAccountsAndMissingFolders) {
    EXPECT_THROW(grant_access(top, ".\\tarvel-no-such-account", AccessScope::Tree), OSError);
    // The account is resolved before the list is touched, or at least the failed grant leaves no
    // entry behind.
    EXPECT_EQ(access_rights(top, uid), std::nullopt);
    EXPECT_THROW(grant_access(dir / "missing", "nobody", AccessScope::Tree), OSError);
    // Revoking on a folder that is gone has nothing to undo and is no error, unlike granting.
    EXPECT_NO_THROW(revoke_access(dir / "missing", "nobody", AccessScope::Tree));
}

}  // namespace
}  // namespace tarvel::platform
