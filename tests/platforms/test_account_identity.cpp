// Accounts against the real system: the account database and a real PAM check of a
// local account that the test makes.
#include "platforms/base/account_identity.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "common/error.hpp"
#include "platforms/base/service_error.hpp"
#include "support/local_account.hpp"

namespace tarvel::platform {
namespace {

// The comparison ignores case but takes the whole name: "LocalSystem2" does not match, and
// ".\root" does not either although plain "root" does, so the ".\" prefix is not stripped here. An
// empty name is an ordinary non-match.
TEST(AccountIdentityTest, TheMachinesOwnAccountHasThreeNames) {
    const struct {
        std::string account;
        bool local_system;
    } cases[] = {
        {"LocalSystem", true},
        {"localsystem", true},
        {"NT AUTHORITY\\SYSTEM", true},
        {"nt authority\\system", true},
        {"root", true},
        {"ROOT", true},
        {".\\root", false},
        {"LocalSystem2", false},
        {"", false},
        {"DOMAIN\\svc", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_local_system(c.account), c.local_system) << c.account;
    }
}

TEST(AccountIdentityTest, AnUnknownAccountIsAnOSErrorThatNamesIt) {
    try {
        // The message checked below carries the name without its ".\" prefix, so the lookup strips
        // the local-machine marker before it asks for the account.
        lookup_account(".\\tarvel-no-such-account");
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_STREQ(e.what(), "No such account: tarvel-no-such-account");
    }
    EXPECT_NO_THROW(lookup_account(".\\root"));
    EXPECT_NO_THROW(lookup_account("root"));
}

TEST(AccountIdentityTest, AdministratorsAreRoot) {
    // Holds for a run as root and for a run as an ordinary user. The second function is checked
    // for root alone; for other users nothing is claimed.
    EXPECT_EQ(is_administrator(), ::geteuid() == 0);
    if (::geteuid() == 0) {
        EXPECT_TRUE(is_administrator_user());
    }
}

// Turns the expected ServiceError into its code so that callers can compare it. If the logon
// succeeds, the failure is recorded here and InvalidParameter comes back, a code no caller
// expects. An exception of another type passes through and fails the test.
WinError logon_error(const std::string& account, const std::string& password) {
    try {
        check_service_logon(account, password);
    } catch (const ServiceError& e) {
        return e.code();
    }
    ADD_FAILURE() << "the logon of " << account << " succeeded";
    return WinError::InvalidParameter;
}

TEST(AccountIdentityTest, TheServiceLogonChecksThePasswordWithPam) {
    if (const auto reason = test::LocalAccount::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    const test::LocalAccount account("Right-pass-1");
    EXPECT_NO_THROW(check_service_logon(account.local_name(), "Right-pass-1"));
    EXPECT_NO_THROW(check_service_logon(account.name(), "Right-pass-1"));
    EXPECT_EQ(logon_error(account.local_name(), "wrong-pass"), WinError::LogonFailure);
    EXPECT_EQ(logon_error(account.local_name(), ""), WinError::LogonFailure);
    // An unknown account gives the same code as a wrong password.
    EXPECT_EQ(logon_error(".\\tarvel-no-such-account", "Right-pass-1"), WinError::LogonFailure);

    account.set_password("Second-pass-2");
    // The old password was accepted a moment ago, so this also shows that an earlier success is
    // not remembered.
    EXPECT_EQ(logon_error(account.local_name(), "Right-pass-1"), WinError::LogonFailure);
    EXPECT_NO_THROW(check_service_logon(account.local_name(), "Second-pass-2"));
}

TEST(AccountIdentityTest, AnExpiredAccountMayNotLogOn) {
    if (const auto reason = test::LocalAccount::unavailable()) {
        GTEST_SKIP() << *reason;
    }
    const test::LocalAccount account("Right-pass-1");
    // The date is day 1 after the epoch, long past. The password stays right, so the refusal below
    // comes from the state of the account and has its own code.
    ASSERT_EQ(std::system(("/usr/sbin/usermod --expiredate 1970-01-02 " + account.name()).c_str()),
              0);
    EXPECT_EQ(logon_error(account.local_name(), "Right-pass-1"), WinError::AccountRestriction);
}

}  // namespace
}  // namespace tarvel::platform
