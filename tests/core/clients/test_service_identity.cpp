// Service accounts over the real supervisor, real settings files and the real system:
// local accounts made by the test, their passwords proved by PAM, and the access
// lists of the client's folders read back with libacl. The stand-in service program is
// the registered executable.
#include "core/clients/service_identity.hpp"

#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "core/clients/account_registry.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/protected_secret.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/access_list.hpp"
#include "support/child_process.hpp"
#include "support/local_account.hpp"
#include "support/refusal.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using platform::ServiceError;
using platform::WinError;
using test::access_rights;
using test::LocalAccount;
using test::refusal;
using test::ScopedEnv;

// Collects every message passed to it in one string, so a test can search the log for a password
// that must not appear there. Both methods take the mutex, so a message logged from another thread
// cannot tear the text while it is read.
class RecordingHandler : public log::Handler {
  public:
    void emit(const log::Record& record) override {
        std::lock_guard guard(mutex_);
        all_ += record.message + "\n";
    }
    // Returns a copy made under the lock, so the caller can search it while logging goes on.
    std::string all() const {
        std::lock_guard guard(mutex_);
        return all_;
    }

  private:
    // Mutable because the const reader has to lock it as well.
    mutable std::mutex mutex_;
    std::string all_;
};

// Turns the outcome of a call into a value for EXPECT_EQ: the code of a ServiceError, or nullopt
// when the call returns normally. An exception of another type passes through and fails the test,
// so an OSError is not mistaken for a service failure.
template <class F>
std::optional<WinError> error_code(F&& call) {
    try {
        call();
    } catch (const ServiceError& e) {
        return e.code();
    }
    return std::nullopt;
}

// Gives each test one registered client with an installed, stopped service. The work is done in
// the constructor and destructor, not in SetUp, so a derived fixture can override SetUp without
// calling this one and the services are still stopped when a test is skipped.
class ServiceIdentityTest : public testing::Test {
  protected:
    ServiceIdentityTest() : old_level_(log::logger().level()) {
        // Debug level lets the most detailed messages reach the recorder too, which makes the
        // search for a leaked password meaningful.
        log::logger().set_level(log::Level::Debug);
        log::logger().add_handler(log_);
        client = registry.add("Acme Corp", uploads, tmp() / "legacy").id;
        control.install(ClientId(client), false);
    }
    ~ServiceIdentityTest() override {
        // Stops whatever services the test left behind, including ones it installed itself. This
        // runs in the destructor body, before any member is destroyed, so the isolated machine and
        // its folders still exist while the service processes end.
        for (const auto& name : platform::list_services()) {
            // A stop that is refused, as for a service that is not running, must not end the loop
            // or escape the destructor; the wait below looks at the state in either case.
            try {
                platform::stop_service(name);
            } catch (const ServiceError&) {
            }
            test::wait_until([&] {
                return platform::query_service_status(name).state ==
                       platform::ServiceState::Stopped;
            });
        }
        log::logger().remove_handler(log_);
        log::logger().set_level(old_level_);
    }

    // Resolves symbolic links, so paths built from it compare equal to resolved paths even where
    // the system's temporary folder is itself a link.
    fs::path tmp() const { return fs::canonical(folders.path()); }
    fs::path data_dir(const std::string& id) const { return get_server_data_dir(ClientId(id)); }
    // Reads the client's own service settings from its user.ini. A missing "account" key and an
    // empty one mean different things: missing means the client has no policy yet and a hand-set
    // account is adopted, empty means it follows the general policy.
    std::map<std::string, std::string> policy(const std::string& id) const {
        return application_settings::read_service(data_dir(id) / "user.ini");
    }
    void set_policy(const std::string& id, const std::map<std::string, std::string>& values) {
        application_settings::write_service(values, data_dir(id) / "user.ini");
    }
    // The account as the service manager records it, where an empty string stands for LocalSystem.
    std::string scm_account(const std::string& id) const {
        return platform::query_service_config(get_service_name(ClientId(id))).account;
    }
    // Writes to the service manager directly, past ServiceIdentity, so the record can be made to
    // disagree with the stored policy as if changed by hand. The current configuration is read
    // first so that only the account differs.
    void set_scm_account(const std::string& id, const std::string& account) const {
        auto config = platform::query_service_config(get_service_name(ClientId(id)));
        config.account = account;
        platform::change_service_config(get_service_name(ClientId(id)), config);
    }

    // Declared first, and so built before and destroyed after the registry, the service control
    // and the identity that work on it.
    test::IsolatedMachine machine;
    ScopedEnv resources{"TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR};
    ScopedEnv dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    test::TempDir folders;
    // Its initializer calls tmp(), so it has to stay below folders.
    fs::path uploads = tmp() / "uploads";
    AccountRegistry registry;
    ServiceControl control{TARVEL_TEST_SERVICE_EXE};
    ServiceIdentity identity{control};
    std::string client;
    std::shared_ptr<RecordingHandler> log_ = std::make_shared<RecordingHandler>();
    log::Level old_level_;
};

// Only configure refuses a blank account. For save_global an empty account means LocalSystem, and
// for configure_client it means a return to the general policy, so those two appear here only with
// a missing password.
TEST_F(ServiceIdentityTest, RefusalsNameWhatToEnter) {
    // The account has to exist, or the lookup would fail with an OSError before the missing
    // password could be refused. Root is the fallback where the system has no "nobody".
    const std::string nobody = ::getpwnam("nobody") != nullptr ? ".\\nobody" : ".\\root";
    const struct {
        std::string label;
        std::function<void()> call;
        std::string_view refusal;
    } cases[] = {
        {"empty", [&] { identity.configure(ClientId(client), "  ", "pw"); }, ENTER_ACCOUNT},
        {"no password", [&] { identity.configure(ClientId(client), nobody, ""); }, ENTER_PASSWORD},
        {"general without password", [&] { identity.save_global(nobody, ""); }, ENTER_PASSWORD},
        {"own without password", [&] { identity.configure_client(ClientId(client), nobody, ""); },
         ENTER_PASSWORD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal(c.call), c.refusal) << c.label;
    }
    // A refused call leaves all three places untouched: the service manager, the general settings
    // and the client's policy.
    EXPECT_EQ(scm_account(client), "");
    EXPECT_EQ(application_settings::read_service(), (std::map<std::string, std::string>{}));
    EXPECT_EQ(policy(client).at("account"), "");
}

// A name without a domain is a local account, looked up as one.
TEST_F(ServiceIdentityTest, APlainNameIsALocalAccount) {
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { identity.configure(ClientId(client), "tarvel-no-such-account", "pw"); },
             [&] { identity.save_global("tarvel-no-such-account", "pw"); }}) {
        try {
            call();
            ADD_FAILURE() << "no error";
        } catch (const OSError& e) {
            EXPECT_STREQ(e.what(), "No such account: tarvel-no-such-account");
        }
    }
    // The same bare form with a name that exists gets as far as the password check, which shows
    // that the lookup succeeded.
    if (::getpwnam("nobody") != nullptr) {
        EXPECT_EQ(refusal([&] { identity.configure(ClientId(client), "nobody", ""); }),
                  ENTER_PASSWORD);
    }
}

// The ".\" prefix is gone from the message, so both spellings of a local account report the same
// bare name.
TEST_F(ServiceIdentityTest, UnknownAccountsAndServicesAreSystemErrors) {
    try {
        identity.configure(ClientId(client), ".\\tarvel-no-such-account", "pw");
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_STREQ(e.what(), "No such account: tarvel-no-such-account");
    }
    // No service is installed for "other". The missing service is reported for LocalSystem and for
    // a named account alike, and for the latter in place of a failed logon.
    EXPECT_EQ(error_code([&] { identity.configure(ClientId("other"), "LocalSystem", ""); }),
              WinError::ServiceDoesNotExist);
    EXPECT_EQ(error_code([&] { identity.configure(ClientId("other"), ".\\root", "pw"); }),
              WinError::ServiceDoesNotExist);
}

TEST_F(ServiceIdentityTest, ARunningServiceKeepsItsAccountUnlessRunningIsAllowed) {
    ASSERT_TRUE(control.start_service(ClientId(client), START_TIMEOUT));
    // A recognisable account set by hand makes an unwanted write visible: had a refused call
    // changed the record, it would no longer read ".\someone".
    set_scm_account(client, ".\\someone");
    for (const std::string account : {"LocalSystem", ".\\root"}) {
        EXPECT_EQ(refusal([&] { identity.configure(ClientId(client), account, "pw"); }),
                  STOP_BEFORE_CHANGE);
    }
    EXPECT_EQ(scm_account(client), ".\\someone");
    // The last argument permits the change while the service runs. The long name for the system
    // account is normalised: the service manager holds an empty string, current_account answers
    // "LocalSystem", and the service is not stopped.
    identity.configure(ClientId(client), "NT AUTHORITY\\SYSTEM", "", true);
    EXPECT_EQ(scm_account(client), "");
    EXPECT_EQ(identity.current_account(ClientId(client)), "LocalSystem");
    EXPECT_EQ(control.query_state(ClientId(client)), ServiceState::Running);
}

TEST_F(ServiceIdentityTest, AnEmptyGeneralAccountIsLocalSystemForEveryInheritingService) {
    // The client's policy has an "account" key with an empty value, so it inherits, and this
    // hand-set account is overwritten rather than adopted.
    set_scm_account(client, "nobody-by-hand");
    // The password is dropped because LocalSystem has none; the stored pair is "LocalSystem" with
    // an empty password.
    identity.save_global("", "ignored");
    EXPECT_EQ(application_settings::read_service(),
              (std::map<std::string, std::string>{{"account", "LocalSystem"}, {"password", ""}}));
    EXPECT_EQ(scm_account(client), "") << "the client follows the general policy";
    EXPECT_EQ(identity.global_credentials(), (ServiceCredentials{"LocalSystem", ""}));
    EXPECT_EQ(identity.describe(ClientId(client)), (AccountDescription{"LocalSystem", "general"}));
}

// A client from before service accounts, whose service an administrator gave an
// account by hand, keeps that account.
TEST_F(ServiceIdentityTest, AServiceAccountSetByHandIsAdopted) {
    // Removes the "account" key altogether, which is what marks a client from before policies. An
    // empty value would make it inherit, and the hand-set account would be lost.
    set_policy(client, {});
    set_scm_account(client, "CORP\\svc-scan");
    // Until the policy is applied, describe only reports the account as existing. apply_policy
    // then writes it to user.ini with an empty password, since the real one is unknown, and the
    // source becomes "client".
    EXPECT_EQ(identity.describe(ClientId(client)),
              (AccountDescription{"CORP\\svc-scan", "client (existing)"}));
    identity.apply_policy(ClientId(client));
    EXPECT_EQ(policy(client), (std::map<std::string, std::string>{{"account", "CORP\\svc-scan"},
                                                                  {"password", ""}}));
    EXPECT_EQ(scm_account(client), "CORP\\svc-scan");
    EXPECT_EQ(identity.describe(ClientId(client)),
              (AccountDescription{"CORP\\svc-scan", "client"}));

    // Saving the general policy adopts in the same way and leaves the service alone.
    const std::string other = registry.add("Beta", tmp() / "beta", tmp() / "legacy").id;
    control.install(ClientId(other), false);
    set_policy(other, {});
    set_scm_account(other, "CORP\\svc-beta");
    identity.save_global("", "");
    EXPECT_EQ(policy(other).at("account"), "CORP\\svc-beta");
    EXPECT_EQ(scm_account(other), "CORP\\svc-beta");
    EXPECT_EQ(scm_account(client), "CORP\\svc-scan") << "a client's own account stays";
}

// No general policy is stored and the client inherits, so LocalSystem is wanted and already set.
// The exact comparison of the map shows that not even an applied_revision is written.
TEST_F(ServiceIdentityTest, APolicyAlreadyInForceChangesNothing) {
    identity.apply_policy(ClientId(client));
    EXPECT_EQ(policy(client), (std::map<std::string, std::string>{{"account", ""}}));
    EXPECT_EQ(scm_account(client), "");
    // The service starts through the policy.
    const ServiceControl with_policy(TARVEL_TEST_SERVICE_EXE,
                                     [&](const ClientId& id) { identity.apply_policy(id); });
    EXPECT_TRUE(with_policy.start_service(ClientId(client), START_TIMEOUT));
}

TEST_F(ServiceIdentityTest, AStoredPasswordThatCannotBeRevealedStopsTheStart) {
    // The value carries the prefix of a protected password but cannot be revealed. Writing the
    // settings directly avoids save_global, which would have checked the password.
    application_settings::write_service({{"account", ".\\root"}, {"password", "dpapi:AAAA"}});
    // The service manager already names the right account, so a matching name alone must not let
    // the start pass over the unreadable password.
    set_scm_account(client, ".\\root");
    const ServiceControl with_policy(TARVEL_TEST_SERVICE_EXE,
                                     [&](const ClientId& id) { identity.apply_policy(id); });
    // The refusal raised inside the hook comes out of start_service unchanged and the service is
    // not started. No applied_revision is stored, so the failed attempt does not count as applied.
    EXPECT_EQ(refusal([&] { with_policy.start_service(ClientId(client), START_TIMEOUT); }),
              "The protected value cannot be revealed on this machine.");
    EXPECT_EQ(control.query_state(ClientId(client)), ServiceState::Stopped);
    EXPECT_FALSE(policy(client).contains("applied_revision"));
}

// With a local account that the test makes: the policy is proved by PAM, kept
// protected, written to the service manager, and the account gains access to exactly
// the client's folders.
class RealAccountTest : public ServiceIdentityTest {
  protected:
    // Skipping here also keeps the test body from running, so the tests can dereference account
    // without checking it.
    void SetUp() override {
        if (const auto reason = LocalAccount::unavailable()) {
            GTEST_SKIP() << *reason;
        }
        account.emplace("Right-pass-1");
    }

    // Optional because the account can be made only after the availability check has passed.
    std::optional<LocalAccount> account;
};

// The password is proved before anything is written: the service record, the policy and the access
// lists stay as they were. A nullopt from access_rights means the list has no entry for this user.
TEST_F(RealAccountTest, AWrongPasswordChangesNothing) {
    EXPECT_EQ(error_code([&] {
                  identity.configure_client(ClientId(client), account->local_name(), "bad");
              }),
              WinError::LogonFailure);
    EXPECT_EQ(scm_account(client), "");
    EXPECT_EQ(policy(client).at("account"), "");
    EXPECT_EQ(access_rights(data_dir(client), account->uid()), std::nullopt);
    EXPECT_EQ(error_code([&] { identity.save_global(account->local_name(), "bad"); }),
              WinError::LogonFailure);
    EXPECT_EQ(application_settings::read_service(), (std::map<std::string, std::string>{}));
}

TEST_F(RealAccountTest, AClientsOwnAccountGetsItsFoldersAndLosesThemAgain) {
    const uid_t uid = account->uid();
    identity.configure_client(ClientId(client), account->local_name(), "Right-pass-1");
    EXPECT_EQ(scm_account(client), account->local_name());
    EXPECT_EQ(identity.describe(ClientId(client)),
              (AccountDescription{account->local_name(), "client"}));
    const auto kept = policy(client);
    EXPECT_EQ(kept.at("account"), account->local_name());
    EXPECT_TRUE(kept.at("password").starts_with("dpapi:"));
    EXPECT_EQ(reveal(kept.at("password")), "Right-pass-1");
    EXPECT_EQ(test::read_file(data_dir(client) / "user.ini").find("Right-pass-1"),
              std::string::npos);
    EXPECT_EQ(log_->all().find("Right-pass-1"), std::string::npos) << log_->all();
    // Nowhere in the clear: not in the service manager's record, the settings or the logs.
    EXPECT_EQ(platform::query_service_config(get_service_name(ClientId(client))).password, "");
    // Walks everything under the isolated machine's root, so a copy of the password in any file
    // there is caught, not just in the ones known to hold settings.
    for (const auto& entry : fs::recursive_directory_iterator(machine.root())) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(test::read_file(entry.path()).find("Right-pass-1"), std::string::npos)
                << entry.path();
        }
    }

    // The access entry opens the folder itself, and the default entry is inherited by files and
    // folders created in it later.
    for (const fs::path& tree : {data_dir(client), uploads}) {
        EXPECT_EQ(access_rights(tree, uid), "rwx") << tree;
        EXPECT_EQ(access_rights(tree, uid, ACL_TYPE_DEFAULT), "rwx") << tree;
    }
    // Files that already existed get their own entry, because a default entry affects only what is
    // created afterwards.
    EXPECT_EQ(access_rights(data_dir(client) / "user.ini", uid), "rwx");
    // The parent folders grant passage only: with "--x" the account can reach its own folder by
    // path but cannot list the other clients. The global folder gets no entry at all.
    EXPECT_EQ(access_rights(machine.data_root() / "clients", uid), "--x");
    EXPECT_EQ(access_rights(machine.data_root(), uid), "--x");
    EXPECT_EQ(access_rights(machine.data_root() / "global", uid), std::nullopt);

    // The same account again without a password keeps the stored one.
    identity.configure_client(ClientId(client), account->local_name(), "");
    EXPECT_EQ(reveal(policy(client).at("password")), "Right-pass-1");

    // Back to the general policy: LocalSystem, and the account's entries go.
    identity.configure_client(ClientId(client), "", "");
    EXPECT_EQ(policy(client).at("account"), "");
    EXPECT_EQ(policy(client).at("password"), "");
    EXPECT_EQ(scm_account(client), "");
    // The passage entries on the shared parents are taken back too, not only those on the client's
    // own trees.
    for (const fs::path& path : {data_dir(client), data_dir(client) / "user.ini", uploads,
                                 machine.data_root() / "clients", machine.data_root()}) {
        EXPECT_EQ(access_rights(path, uid), std::nullopt) << path;
    }
}

TEST_F(RealAccountTest, TheGeneralAccountReachesInheritingClientsAndItsPasswordChangeToo) {
    // One call stores the policy and configures the inheriting client's service, while the
    // client's own "account" stays empty and describe names "general" as the source.
    identity.save_global(account->local_name(), "Right-pass-1");
    const auto general = application_settings::read_service();
    EXPECT_EQ(general.at("account"), account->local_name());
    EXPECT_EQ(reveal(general.at("password")), "Right-pass-1");
    EXPECT_EQ(scm_account(client), account->local_name());
    EXPECT_EQ(identity.describe(ClientId(client)),
              (AccountDescription{account->local_name(), "general"}));
    EXPECT_EQ(identity.global_credentials(),
              (ServiceCredentials{account->local_name(), "Right-pass-1"}));

    identity.apply_policy(ClientId(client));
    const std::string first = policy(client).at("applied_revision");
    // The revision is the hash of the account name joined to the stored, protected password text,
    // not the clear one. A different stored text therefore gives a different revision, and an
    // unchanged policy keeps the same one.
    EXPECT_EQ(first, crypto::sha256_hex(account->local_name() + general.at("password")));
    identity.apply_policy(ClientId(client));
    EXPECT_EQ(policy(client).at("applied_revision"), first);

    // The system password has to change first, because save_global proves the new one before
    // storing it.
    account->set_password("Second-pass-2");
    identity.save_global(account->local_name(), "Second-pass-2");
    identity.apply_policy(ClientId(client));
    EXPECT_NE(policy(client).at("applied_revision"), first);
    EXPECT_EQ(policy(client).at("account"), "");

    // A password changed behind the policy's back fails the next apply.
    account->set_password("Third-pass-3");
    // Writing the settings directly passes by the check in save_global, so apply_policy receives a
    // password that can be revealed but is out of date, and has to find that out itself.
    application_settings::write_service(
        {{"account", account->local_name()}, {"password", protect("Second-pass-2")}});
    EXPECT_EQ(error_code([&] { identity.apply_policy(ClientId(client)); }), WinError::LogonFailure);
}

// One failing client must not block the others. The policy is stored, the first client is
// configured, and the closing refusal names only the client that failed.
TEST_F(RealAccountTest, AFailedClientIsNamedAndTheGeneralPolicyStillSaved) {
    // Unlike configure without its last argument, save_global also changes a service that is
    // running.
    ASSERT_TRUE(control.start_service(ClientId(client), START_TIMEOUT));
    const std::string other = registry.add("Beta Ltd", tmp() / "beta", tmp() / "legacy").id;
    control.install(ClientId(other), false);
    fs::remove_all(tmp() / "beta");
    // An upload root that cannot be made fails the client's configuration.
    test::write_file(tmp() / "beta", "not a folder");
    EXPECT_EQ(refusal([&] { identity.save_global(account->local_name(), "Right-pass-1"); }),
              "General policy saved, but the service configuration failed for: Beta Ltd. Check "
              "permissions and save again.");
    EXPECT_EQ(application_settings::read_service().at("account"), account->local_name());
    EXPECT_EQ(scm_account(client), account->local_name()) << "a running service is changed too";
    // The failed client's service stays on LocalSystem, so it never runs under an account that
    // lacks its folders.
    EXPECT_EQ(scm_account(other), "");
}

// An ordinary account with an empty password and none stored is refused with ENTER_PASSWORD; this
// one, made with "$", is accepted and an empty password is stored.
TEST_F(RealAccountTest, AManagedAccountNeedsNoPassword) {
    const LocalAccount managed("unused", "$");
    identity.configure_client(ClientId(client), managed.local_name(), "");
    EXPECT_EQ(scm_account(client), managed.local_name());
    EXPECT_EQ(policy(client).at("password"), "");
}

// The "default" client keeps its files directly in the data root, next to the folders of the other
// clients. The account therefore needs full access to the root itself but must gain nothing in
// "clients" or "global".
TEST_F(RealAccountTest, TheLegacyClientsAccountGetsOnlyTheLegacyFiles) {
    // Saves a configuration in the data root that names the upload folder, before the service is
    // installed, so the last check has a known folder to look at.
    ConfigFact legacy({}, nullptr, machine.data_root());
    legacy.set("DIRECTORIES", "base_dir", (tmp() / "legacy").string());
    legacy.save_config();
    control.install(ClientId("default"), false);
    // Has to exist before the account is configured, to show that existing user files beside
    // user.ini are covered as well.
    test::write_file(machine.data_root() / "user-extra.json", "{}");
    identity.configure_client(ClientId("default"), account->local_name(), "Right-pass-1");
    const uid_t uid = account->uid();
    const fs::path root = machine.data_root();
    EXPECT_EQ(access_rights(root, uid), "rwx");
    EXPECT_EQ(access_rights(root, uid, ACL_TYPE_DEFAULT), "rwx") << "files replaced later keep it";
    EXPECT_EQ(access_rights(root / "user.ini", uid), "rwx");
    EXPECT_EQ(access_rights(root / "user-extra.json", uid), "rwx");
    for (const std::string folder : {"commands", "logs", "error-events"}) {
        EXPECT_EQ(access_rights(root / folder, uid), "rwx") << folder;
        EXPECT_EQ(access_rights(root / folder, uid, ACL_TYPE_DEFAULT), "rwx") << folder;
    }
    // Access to the root is not passed down to these folders: they existed before, and the default
    // entry does not reach back to them.
    EXPECT_EQ(access_rights(root / "global", uid), std::nullopt);
    EXPECT_EQ(access_rights(root / "clients", uid), std::nullopt);
    EXPECT_EQ(access_rights(data_dir(client), uid), std::nullopt);
    EXPECT_EQ(access_rights(tmp() / "legacy", uid, ACL_TYPE_DEFAULT), "rwx");
}

TEST_F(RealAccountTest, ARemovedClientsAccountLosesItsFolders) {
    identity.configure_client(ClientId(client), account->local_name(), "Right-pass-1");
    // The callback releases the account's access first, while the service is still registered, and
    // only then removes the service.
    registry.remove(client, [&](const ClientId& id) {
        identity.release(id);
        control.remove(id);
    });
    // What the removal took away has no list left to read.
    for (const fs::path& path : {data_dir(client), data_dir(client) / "user.ini", uploads,
                                 machine.data_root() / "clients", machine.data_root()}) {
        if (fs::exists(path)) {
            EXPECT_EQ(access_rights(path, account->uid()), std::nullopt) << path;
        }
    }
}

}  // namespace
}  // namespace tarvel::core
