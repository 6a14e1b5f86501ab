// Access lists of real folders, read back with libacl.
#include "platforms/base/folder_access.hpp"

#include <acl/libacl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

// The rights of the account's own entry as "rwx", "--x" ...; none without an entry.
std::optional<std::string> rights_of(const fs::path& path, uid_t uid,
                                     acl_type_t type = ACL_TYPE_ACCESS) {
    acl_t acl = acl_get_file(path.c_str(), type);
    if (acl == nullptr) {
        ADD_FAILURE() << "no access list: " << path;
        return std::nullopt;
    }
    std::optional<std::string> rights;
    acl_entry_t entry;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        acl_get_tag_type(entry, &tag);
        auto* qualifier = static_cast<uid_t*>(acl_get_qualifier(entry));
        if (tag == ACL_USER && *qualifier == uid) {
            acl_permset_t set;
            acl_get_permset(entry, &set);
            rights = std::string(acl_get_perm(set, ACL_READ) ? "r" : "-") +
                     (acl_get_perm(set, ACL_WRITE) ? "w" : "-") +
                     (acl_get_perm(set, ACL_EXECUTE) ? "x" : "-");
        }
        acl_free(qualifier);
    }
    acl_free(acl);
    return rights;
}

int entry_count(const fs::path& path, acl_type_t type) {
    acl_t acl = acl_get_file(path.c_str(), type);
    const int count = acl_entries(acl);
    acl_free(acl);
    return count;
}

mode_t mode_of(const fs::path& path) {
    struct stat status {};
    ::lstat(path.c_str(), &status);
    return status.st_mode;
}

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
    const mode_t file_mode = mode_of(top / "a.txt");
    grant_access(top, "nobody", AccessScope::Tree);
    for (const fs::path& path : {top, top / "sub", top / "sub" / "deeper"}) {
        EXPECT_EQ(rights_of(path, uid), "rwx") << path;
        EXPECT_EQ(rights_of(path, uid, ACL_TYPE_DEFAULT), "rwx") << path;
    }
    EXPECT_EQ(rights_of(top / "a.txt", uid), "rwx");
    EXPECT_EQ(rights_of(top / "sub" / "b.txt", uid), "rwx");
    // Links lead nowhere: what they name keeps its list.
    EXPECT_EQ(rights_of(outside / "secret.txt", uid), std::nullopt);
    EXPECT_EQ(rights_of(outside, uid), std::nullopt);

    test::write_file(top / "sub" / "deeper" / "new.txt", "n");
    EXPECT_TRUE(rights_of(top / "sub" / "deeper" / "new.txt", uid).has_value())
        << "a file made later inherits the entry";

    revoke_access(top, ".\\nobody", AccessScope::Tree);
    for (const fs::path& path : {top, top / "sub", top / "a.txt", top / "sub" / "b.txt",
                                 top / "sub" / "deeper" / "new.txt"}) {
        EXPECT_EQ(rights_of(path, uid), std::nullopt) << path;
    }
    EXPECT_EQ(entry_count(top, ACL_TYPE_DEFAULT), 0) << "no default list is left behind";
    EXPECT_EQ(entry_count(top / "a.txt", ACL_TYPE_ACCESS), 3) << "the list is the mode again";
    EXPECT_EQ(mode_of(top / "a.txt"), file_mode);
}

// A file replaced through a new file keeps the access the folder passes on.
TEST_F(FolderAccessTest, FilesDirectlyInAFolderOnly) {
    grant_access(top, "nobody", AccessScope::FilesDirectlyIn);
    EXPECT_EQ(rights_of(top, uid), "rwx");
    EXPECT_EQ(rights_of(top / "a.txt", uid), "rwx");
    EXPECT_EQ(rights_of(top / "sub", uid), std::nullopt);
    EXPECT_EQ(rights_of(top / "sub", uid, ACL_TYPE_DEFAULT), std::nullopt);
    EXPECT_EQ(rights_of(top / "sub" / "b.txt", uid), std::nullopt);
    test::write_file(top / "a.txt.new", "replaced");
    fs::rename(top / "a.txt.new", top / "a.txt");
    EXPECT_EQ(rights_of(top / "a.txt", uid), "rwx");

    revoke_access(top, "nobody", AccessScope::FilesDirectlyIn);
    EXPECT_EQ(rights_of(top, uid), std::nullopt);
    EXPECT_EQ(entry_count(top, ACL_TYPE_DEFAULT), 0);
    EXPECT_EQ(rights_of(top / "a.txt", uid), std::nullopt);
}

TEST_F(FolderAccessTest, TraverseGivesOnlyPassageAndGrantsAddUp) {
    grant_access(top, "nobody", AccessScope::Traverse);
    EXPECT_EQ(rights_of(top, uid), "--x");
    EXPECT_EQ(rights_of(top / "a.txt", uid), std::nullopt);
    grant_access(top, "nobody", AccessScope::Traverse);
    EXPECT_EQ(entry_count(top, ACL_TYPE_ACCESS), 5) << "one entry for the account, and the mask";
    grant_access(top, "nobody", AccessScope::FilesDirectlyIn);
    EXPECT_EQ(rights_of(top, uid), "rwx");
    EXPECT_EQ(entry_count(top, ACL_TYPE_ACCESS), 5);
    revoke_access(top, "nobody", AccessScope::Traverse);
    EXPECT_EQ(rights_of(top, uid), std::nullopt);
}

TEST_F(FolderAccessTest, UnknownAccountsAndMissingFolders) {
    EXPECT_THROW(grant_access(top, ".\\tarvel-no-such-account", AccessScope::Tree), OSError);
    EXPECT_EQ(rights_of(top, uid), std::nullopt);
    EXPECT_THROW(grant_access(dir / "missing", "nobody", AccessScope::Tree), OSError);
    EXPECT_NO_THROW(revoke_access(dir / "missing", "nobody", AccessScope::Tree));
}

}  // namespace
}  // namespace tarvel::platform
