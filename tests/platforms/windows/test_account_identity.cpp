// Accounts, the service logon right and folder grants through the Windows security calls.
#include "platforms/base/account_identity.hpp"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <ntsecapi.h>
#include <sddl.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platforms/base/folder_access.hpp"
#include "platforms/base/service_error.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* UNKNOWN = "no-such-account-tarvel";

std::string narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());  // the test machine's names are ASCII
}

std::string current_user() {
    std::wstring name(256, L'\0');
    auto size = static_cast<DWORD>(name.size());
    GetUserNameW(name.data(), &size);
    name.resize(size - 1);
    return narrow(name);
}

std::string computer_name() {
    const char* computer = std::getenv("COMPUTERNAME");
    return computer != nullptr ? computer : ".";
}

std::string string_sid(const std::string& account) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    auto sid_size = static_cast<DWORD>(sid.size());
    std::wstring domain(256, L'\0');
    auto domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    const std::wstring name(account.begin(), account.end());
    EXPECT_TRUE(LookupAccountNameW(nullptr, name.c_str(), sid.data(), &sid_size, domain.data(),
                                   &domain_size, &use));
    wchar_t* text = nullptr;
    ConvertSidToStringSidW(sid.data(), &text);
    const std::string result = narrow(text);
    LocalFree(text);
    return result;
}

TEST(AccountIdentity, AccountsAreFoundInEveryFormAndAnUnknownOneIsNamed) {
    const std::string user = current_user();
    for (const std::string& account :
         {user, ".\\" + user, computer_name() + "\\" + user, std::string("NT AUTHORITY\\SYSTEM")}) {
        EXPECT_NO_THROW(lookup_account(account)) << account;
    }
    for (const std::string& account : {std::string(UNKNOWN), ".\\" + std::string(UNKNOWN)}) {
        try {
            lookup_account(account);
            ADD_FAILURE() << account << " was found";
        } catch (const OSError& e) {
            EXPECT_EQ(std::string(e.what()), "No such account: " + account);
        }
    }
}

TEST(AccountIdentity, AWrongPasswordOpensNoServiceLogon) {
    if (test::under_wine()) {
        GTEST_SKIP() << "Wine's LogonUser accepts any password, also for an unknown account";
    }
    for (const std::string& account : {".\\" + current_user(), ".\\" + std::string(UNKNOWN)}) {
        try {
            check_service_logon(account, "certainly not the password");
            ADD_FAILURE() << account << " logged on";
        } catch (const ServiceError& e) {
            EXPECT_EQ(e.code(), WinError::LogonFailure) << account;
        }
    }
}

TEST(AccountIdentity, TheServiceLogonRightIsGrantedToTheAccount) {
    EXPECT_THROW(grant_service_logon_right(UNKNOWN), OSError);
    const std::string user = ".\\" + current_user();
    grant_service_logon_right(user);
    if (test::under_wine()) {
        GTEST_SKIP() << "Wine keeps no account rights (LsaEnumerateAccountRights finds none "
                        "after LsaAddAccountRights succeeded)";
    }
    LSA_OBJECT_ATTRIBUTES attributes{};
    LSA_HANDLE policy = nullptr;
    ASSERT_EQ(LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES, &policy), 0);
    PSID sid = nullptr;
    const std::string text = string_sid(current_user());
    const std::wstring wide(text.begin(), text.end());
    ConvertStringSidToSidW(wide.c_str(), &sid);
    PLSA_UNICODE_STRING rights = nullptr;
    ULONG count = 0;
    ASSERT_EQ(LsaEnumerateAccountRights(policy, sid, &rights, &count), 0);
    bool granted = false;
    for (ULONG i = 0; i < count; ++i) {
        granted = granted || std::wstring(rights[i].Buffer, rights[i].Length / sizeof(wchar_t)) ==
                                 SE_SERVICE_LOGON_NAME;
    }
    LsaFreeMemory(rights);
    LocalFree(sid);
    LsaClose(policy);
    EXPECT_TRUE(granted);
}

// The access entry each scope gives, in SDDL: read, write, run and delete is 0x1301bf.
TEST(FolderGrants, EachScopeAddsItsEntryAndTheRevocationTakesItAway) {
    const test::TempDir dir;
    const fs::path folder = dir / "client";
    fs::create_directories(folder / "logs");
    std::ofstream(folder / "user.ini") << "[SETTINGS]\n";
    EXPECT_THROW(grant_access(folder, UNKNOWN, AccessScope::Tree), OSError);
    EXPECT_NO_THROW(revoke_access(dir / "missing", current_user(), AccessScope::Tree));
    EXPECT_NO_THROW(revoke_access(folder, UNKNOWN, AccessScope::Tree));

    const std::string user = ".\\" + current_user();
    const std::string sid = string_sid(current_user());
    struct Case {
        AccessScope scope;
        std::string folder_entry;
        std::string file_entry;  // of a file directly in the folder
    };
    const Case cases[] = {
        {AccessScope::Tree, "(A;OICI;0x1301bf;;;" + sid + ")", "(A;ID;0x1301bf;;;" + sid + ")"},
        {AccessScope::FilesDirectlyIn, "(A;OINP;0x1301bf;;;" + sid + ")",
         "(A;;0x1301bf;;;" + sid + ")"},
        {AccessScope::Traverse, "(A;;0x20;;;" + sid + ")", ""},
    };
    bool checked = false;
    for (const auto& c : cases) {
        grant_access(folder, user, c.scope);
        if (test::under_wine()) {
            continue;
        }
        checked = true;
        EXPECT_NE(test::access_text(folder).find(c.folder_entry), std::string::npos)
            << test::access_text(folder);
        if (!c.file_entry.empty()) {
            EXPECT_NE(test::access_text(folder / "user.ini").find(c.file_entry), std::string::npos)
                << test::access_text(folder / "user.ini");
        }
        revoke_access(folder, user, c.scope);
        EXPECT_EQ(test::access_text(folder).find(c.folder_entry), std::string::npos)
            << test::access_text(folder);
        if (!c.file_entry.empty()) {
            EXPECT_EQ(test::access_text(folder / "user.ini").find(c.file_entry), std::string::npos)
                << test::access_text(folder / "user.ini");
        }
    }
    if (!checked) {
        GTEST_SKIP() << "Wine keeps no access list that SetNamedSecurityInfoW sets (it reports "
                        "success and reads back its default)";
    }
}

}  // namespace
}  // namespace tarvel::platform
