// The service account dialogs on a real service database and settings files.
#include "manager/dialogs/service_account_dialogs.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/clients/service_identity.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "core/runtime/protected_secret.hpp"
#include "modal.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/local_account.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

// Closes the next message box and keeps its text.
void answer_box(QString& text) {
    // The string is captured by reference, so it must outlive the box. Callers register this
    // before the click or call that opens the box, because a modal box holds up that call until
    // something answers it.
    when_modal([&text](QWidget& box) {
        text = message_of(box);
        QTest::keyClick(&box, Qt::Key_Return);
    });
}

// Compares whole lines: each label is split at its newlines, so "A\nB" matches "B", while a line
// that merely begins with the wanted text does not.
bool shows(QWidget& dialog, const QString& line) {
    for (QLabel* label : dialog.findChildren<QLabel*>()) {
        if (label->text().split('\n').contains(line)) {
            return true;
        }
    }
    return false;
}

// Members are built in the order they are declared and destroyed in reverse. The environment
// overrides are therefore in place before the service control is constructed, and are undone only
// after it is gone.
class ServiceAccountDialogsTest : public testing::Test {
  protected:
    IsolatedMachine machine;
    ScopedEnv resources{"TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR};
    ScopedEnv dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv other_dev_mode{"DEV_MODE", std::nullopt};
    TempDir folders;
    core::ServiceControl control{TARVEL_TEST_SERVICE_EXE};
    // One entry per call of the flash callback, in call order: the text and its seconds. An empty
    // list is how the tests prove that nothing was reported as saved.
    std::vector<std::pair<QString, int>> flashes;

    // The canonical call needs an existing folder and resolves symbolic links, so the registered
    // paths contain none from the temporary folder. The two subfolders are only named here, not
    // created. Callers wrap the returned id in a ClientId.
    std::string add_client() {
        const fs::path tmp = fs::canonical(folders.path());
        return core::AccountRegistry().add("Acme", tmp / "acme", tmp / "legacy").id;
    }
    // The callable holds a pointer to the fixture and must not be called after the test ends.
    // Copies from separate calls all append to the same list.
    manager::Flash flash() {
        return [this](const QString& text, int seconds) { flashes.emplace_back(text, seconds); };
    }
    // Loads user.ini again on each call, so a test sees what reached the disk and not what a
    // dialog holds. The marker "<missing>" keeps an absent key apart from one stored as an empty
    // string, which here means the general account is inherited.
    static std::string client_section(const std::string& id, const char* key) {
        return core::IniDocument::load(core::get_server_data_dir(core::ClientId(id)) / "user.ini")
            .get("SERVICE", key)
            .value_or("<missing>");
    }
    // Reads the saved settings anew. As with client_section, "<missing>" means that no general
    // account was ever stored, which differs from a stored "LocalSystem".
    static std::string general_account() {
        const auto policy = core::application_settings::read_service();
        const auto account = policy.find("account");
        return account == policy.end() ? "<missing>" : account->second;
    }
};

// Opening the dialog has a side effect: the client goes from NotInstalled to Stopped, so the
// service is registered but not started by it.
TEST_F(ServiceAccountDialogsTest, ClientDialogRegistersAMissingServiceFirstAndShowsItsAccount) {
    const std::string acme = add_client();
    ASSERT_EQ(control.query_state(core::ClientId(acme)), core::ServiceState::NotInstalled);

    // The dialog deletes itself some time after it closes. QPointer turns null at that moment,
    // where a plain pointer would dangle.
    QPointer<manager::ClientServiceAccountDialog> dialog =
        manager::open_client_service_account(acme, control, flash(), nullptr);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(control.query_state(core::ClientId(acme)), core::ServiceState::Stopped);
    EXPECT_EQ(dialog->windowTitle(), "Client service account");
    EXPECT_TRUE(shows(*dialog, "Current system account: LocalSystem"));
    EXPECT_EQ(dialog->account_field()->text(), "");
    EXPECT_EQ(dialog->password_field()->text(), "");
    EXPECT_EQ(dialog->password_field()->echoMode(), QLineEdit::Password);
    dialog->password_field()->setText("abc");
    // Three typed characters give three bullets. The general dialog masks with asterisks instead,
    // so the two expectations are not interchangeable.
    EXPECT_EQ(dialog->password_field()->displayText(), "\u2022\u2022\u2022");
    dialog->password_field()->clear();
    // An unset property converts to false, in which case the button's text decides.
    EXPECT_TRUE(dialog->save_button()->property("primary").toBool() ||
                dialog->save_button()->text() == "Save service account");
    dialog->close();
    // Runs the event loop briefly, so that events posted by closing can be handled while the
    // fixture still exists.
    QTest::qWait(1);
}

TEST_F(ServiceAccountDialogsTest, ARunningClientServiceOpensNoDialog) {
    const std::string acme = add_client();
    // Called without a second argument, install leaves the service running, which is the state
    // this test needs.
    control.install(core::ClientId(acme));
    ASSERT_EQ(control.query_state(core::ClientId(acme)), core::ServiceState::Running);
    QString text;
    answer_box(text);
    // A null result means no dialog was made. The refusal text arrives through the box handler
    // registered just before.
    EXPECT_EQ(manager::open_client_service_account(acme, control, flash(), nullptr), nullptr);
    EXPECT_EQ(text, "Stop this client service before changing its service account.");
    // Ends the service this test started; the result is checked so that a failed stop shows up
    // here.
    EXPECT_TRUE(control.stop_service(core::ClientId(acme), core::STOP_TIMEOUT));
}

// A blank account is stored as an empty string for a client, whereas the general dialog turns a
// blank into "LocalSystem".
TEST_F(ServiceAccountDialogsTest, BlankClientAccountInheritsTheGeneralOne) {
    const std::string acme = add_client();
    QPointer<manager::ClientServiceAccountDialog> dialog =
        manager::open_client_service_account(acme, control, flash(), nullptr);
    ASSERT_TRUE(dialog);
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);

    EXPECT_EQ(client_section(acme, "account"), "");
    // A fatal check, because the next lines index the first entry and would read past an empty
    // list.
    ASSERT_EQ(flashes.size(), 1U);
    EXPECT_EQ(flashes[0].first,
              "Service account saved. Start the client service and check its status.");
    EXPECT_EQ(flashes[0].second, 15);
    // Deletion happens in the event loop and not during the click, so this keeps processing events
    // for up to two seconds until the pointer turns null.
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000));
}

TEST_F(ServiceAccountDialogsTest, RefusedClientAccountKeepsTheDialogOpenWithAnEmptyPassword) {
    const std::string acme = add_client();
    QPointer<manager::ClientServiceAccountDialog> dialog =
        manager::open_client_service_account(acme, control, flash(), nullptr);
    ASSERT_TRUE(dialog);
    // The escaped text is a single backslash after the dot, the Windows way of naming an account
    // on the local machine.
    dialog->account_field()->setText(".\\no-such-tarvel-account");
    dialog->password_field()->setText("secret-password");
    QString refusal;
    answer_box(refusal);
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);

    EXPECT_TRUE(refusal.contains("no-such-tarvel-account")) << refusal.toStdString();
    // The message may name the account but must not repeat the typed password.
    EXPECT_FALSE(refusal.contains("secret-password"));
    // Checked before the pointer is used again: had the refusal closed and deleted the dialog, it
    // would be null.
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->password_field()->text(), "");
    EXPECT_TRUE(flashes.empty());
    // The value is empty and not "<missing>": the key exists although no save succeeded, and the
    // refused name was not written.
    EXPECT_EQ(client_section(acme, "account"), "") << "still following the general account";
    dialog->close();
}

TEST_F(ServiceAccountDialogsTest, GeneralDialogOpensEmptyAndSavingBlankStoresLocalSystem) {
    const std::string acme = add_client();
    // The service has to be registered so that its configuration can be queried after the save.
    control.install(core::ClientId(acme), false);
    int refreshed = 0;
    // This dialog lives on the stack and is owned by the test, so saving hides it and it can still
    // be examined. The callback counts refreshes, and exactly one is expected per save.
    manager::GeneralServiceAccountDialog dialog(control, flash(), [&refreshed] { ++refreshed; });
    dialog.show();
    EXPECT_EQ(dialog.windowTitle(), "General service account / Algemeen serviceaccount");
    EXPECT_TRUE(shows(dialog, "Default: LocalSystem (root)."));
    EXPECT_EQ(dialog.account_field()->text(), "");
    EXPECT_EQ(dialog.password_field()->echoMode(), QLineEdit::Password);
    dialog.password_field()->setText("abc");
    EXPECT_EQ(dialog.password_field()->displayText(), "***");
    dialog.password_field()->clear();
    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);

    EXPECT_FALSE(dialog.isVisible());
    EXPECT_EQ(general_account(), "LocalSystem");
    // The setting spells out "LocalSystem", while the registered service carries an empty account
    // name for the same default.
    EXPECT_EQ(platform::query_service_config(core::get_service_name(core::ClientId(acme))).account,
              "");
    EXPECT_EQ(refreshed, 1);
    ASSERT_EQ(flashes.size(), 1U);
    EXPECT_EQ(flashes[0].first,
              "General service account saved. Restart inherited client services to apply it.");
    EXPECT_EQ(flashes[0].second, 20);

    // Opened again, it shows the saved account.
    const manager::GeneralServiceAccountDialog again(control, flash(), {});
    // This second dialog is not shown: its constructor alone fills the field from the saved
    // settings.
    EXPECT_EQ(again.account_field()->text(), "LocalSystem");
}

// Unlike the client dialog, which empties the password after a refusal, this one keeps it. The
// setting stays "<missing>", so a refused name leaves nothing behind.
TEST_F(ServiceAccountDialogsTest, RefusedGeneralAccountKeepsThePasswordForAnotherTry) {
    manager::GeneralServiceAccountDialog dialog(control, flash(), {});
    dialog.show();
    dialog.account_field()->setText("no-domain-given");
    dialog.password_field()->setText("secret-password");
    QString refusal;
    answer_box(refusal);
    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);

    // A plain name is a local account: this one does not exist.
    EXPECT_EQ(refusal, "No such account: no-domain-given");
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.password_field()->text(), "secret-password");
    EXPECT_EQ(general_account(), "<missing>");
    EXPECT_TRUE(flashes.empty());
}

// With a local account the test makes, proved by PAM.
class RealServiceAccountDialogsTest : public ServiceAccountDialogsTest {
  protected:
    // A skip returns from SetUp and keeps the test body from running, so the bodies can
    // dereference the account without checking it.
    void SetUp() override {
        if (const auto reason = LocalAccount::unavailable()) {
            GTEST_SKIP() << *reason;
        }
        account.emplace("Right-pass-1");
    }

    // Optional because the fixture is constructed before SetUp decides whether an account can be
    // made. It is destroyed before the base fixture's members.
    std::optional<LocalAccount> account;
};

TEST_F(RealServiceAccountDialogsTest, TheSameAccountWithABlankPasswordKeepsTheSavedOne) {
    const std::string acme = add_client();
    QPointer<manager::ClientServiceAccountDialog> dialog =
        manager::open_client_service_account(acme, control, flash(), nullptr);
    ASSERT_TRUE(dialog);
    dialog->account_field()->setText(QString::fromStdString(account->local_name()));
    dialog->password_field()->setText("Right-pass-1");
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    // The pointer is still valid right after the click, since deletion waits for the event loop.
    // The field has been emptied by then.
    EXPECT_EQ(dialog->password_field()->text(), "");
    const std::string saved = client_section(acme, "password");
    // The file holds a prefixed, protected form. Only reveal gives back the typed password.
    EXPECT_TRUE(saved.starts_with("dpapi:")) << saved;
    EXPECT_EQ(core::reveal(saved), "Right-pass-1");
    EXPECT_EQ(platform::query_service_config(core::get_service_name(core::ClientId(acme))).account,
              account->local_name());
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000));

    // Opened again it shows the account and an empty password; saved as it is, the
    // password stays.
    dialog = manager::open_client_service_account(acme, control, flash(), nullptr);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(
        shows(*dialog, QString::fromStdString("Current system account: " + account->local_name())));
    EXPECT_EQ(dialog->account_field()->text().toStdString(), account->local_name());
    EXPECT_EQ(dialog->password_field()->text(), "");
    // The account is unchanged and the password blank, so the stored secret must survive;
    // overwriting it with the blank field would make reveal fail to match.
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    EXPECT_EQ(core::reveal(client_section(acme, "password")), "Right-pass-1");
    // One entry per save, which shows that the second click really saved and was not ignored.
    EXPECT_EQ(flashes.size(), 2U);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000));
}

// The "$" suffix marks the managed account, following the Windows naming habit. Its password is
// not typed into the dialog, yet the save succeeds and stores an empty password, where an ordinary
// account would need one.
TEST_F(RealServiceAccountDialogsTest, AManagedAccountIsSavedWithoutAPassword) {
    const LocalAccount managed("unused-pass-1", "$");
    const std::string acme = add_client();
    QPointer<manager::ClientServiceAccountDialog> dialog =
        manager::open_client_service_account(acme, control, flash(), nullptr);
    ASSERT_TRUE(dialog);
    dialog->account_field()->setText(QString::fromStdString(managed.local_name()));
    QTest::mouseClick(dialog->save_button(), Qt::LeftButton);
    EXPECT_EQ(client_section(acme, "account"), managed.local_name());
    EXPECT_EQ(client_section(acme, "password"), "");
    EXPECT_EQ(platform::query_service_config(core::get_service_name(core::ClientId(acme))).account,
              managed.local_name());
    EXPECT_TRUE(QTest::qWaitFor([&] { return dialog.isNull(); }, 2000));
}

}  // namespace
}  // namespace tarvel::test
