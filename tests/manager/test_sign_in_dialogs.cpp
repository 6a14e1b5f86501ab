// The sign-in and sign-out dialogs against the reference backend over HTTPS.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "core/runtime/config.hpp"
#include "core/runtime/ini.hpp"
#include "core/signin/auth_app.hpp"
#include "manager/dialogs/sign_in_dialog.hpp"
#include "manager/dialogs/sign_out_dialog.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

using json = nlohmann::json;

constexpr const char* EMAIL = "ops@acme.example";
// Given both to the backend and to the settings in the sign-out tests, so the two sides agree on
// one session.
constexpr const char* TOKEN = "dialog-test-token-0123456789";
// Nothing listens there, so a connection is refused at once.
constexpr const char* DEAD_BACKEND = "https://127.0.0.1:1/uploadservicetest";
// Long enough for the first poll, which comes after three seconds.
constexpr int WAIT_MS = 20000;

class SignInDialogTest : public testing::Test {
  protected:
    IsolatedMachine machine;
    ScopedEnv client{"TARVEL_CLIENT_ID", "acme"};
    ScopedEnv no_dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv no_dev_mode_alias{"DEV_MODE", std::nullopt};
    // Optional because each test chooses its own backend arguments. The trust setting is declared
    // after the backend, so it is undone before the backend is destroyed.
    std::optional<Standin> standin;
    std::optional<ScopedEnv> trust;

    // The order matters: the certificate file and the base URL can be asked for only once the
    // backend has started, and the certificate must be trusted before a dialog makes its first
    // HTTPS connection.
    void serve(const std::vector<std::string>& args, const std::string& language = "en",
               const std::string& token = "") {
        standin.emplace(args);
        trust.emplace("SSL_CERT_FILE", standin->ca_file().string());
        configure(standin->base_url(), language, token);
    }
    // upload_url is no value the settings write back, so it goes into user.ini by hand.
    static void configure(const std::string& upload_url, const std::string& language,
                          const std::string& token) {
        // The settings are saved first, then the same file is loaded, extended with the URL and
        // written back. The other way round, the save could drop the URL again.
        core::ConfigFact settings;
        settings.set("SETTINGS", "language", language);
        settings.set("AUTH", "oauth_token", token);
        settings.save_config();
        core::IniDocument stored = core::IniDocument::load(settings.user_config_file);
        stored.set("SETTINGS", "upload_url", upload_url);
        write_file(settings.user_config_file, stored.to_string());
    }
    // Reads the backend's own count, so it shows what really arrived there. An endpoint that has
    // not been counted yet gives 0.
    int requests(const std::string& endpoint) {
        return standin->control(json::object())["requests"].value(endpoint, 0);
    }
    // Builds a new settings object on each call, so it sees what the dialog has saved and not an
    // earlier copy.
    static std::string stored_token() { return core::ConfigFact().get("AUTH", "oauth_token"); }
};

TEST_F(SignInDialogTest, ConfirmedLinkStoresTheTokenAndOkCloses) {
    serve({"--auto-confirm"});
    manager::SignInDialog dialog;
    dialog.show();
    // The spaces around the address must be trimmed; both the status text and the stored email are
    // checked without them.
    dialog.email_field()->setText(QString(" ") + EMAIL + " ");
    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
    // Checked directly after the click, before the event loop runs: the input is locked at once,
    // so a second click cannot start another sign-in.
    EXPECT_FALSE(dialog.email_field()->isEnabled());
    EXPECT_FALSE(dialog.ok_button()->isEnabled());

    // Waiting keeps the event loop running, which the dialog needs for its polling. If the time
    // runs out, the status text is printed to show how far it got.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.signed_in(); }, WAIT_MS))
        << dialog.status_label()->text().toStdString();
    EXPECT_EQ(dialog.status_label()->text(), "Signed in as ops@acme.example.");
    EXPECT_TRUE(dialog.ok_button()->isEnabled());
    EXPECT_FALSE(dialog.cancel_button()->isVisible());

    core::ConfigFact stored;
    EXPECT_EQ(stored.get("AUTH", "email"), EMAIL);
    const std::string token = stored.get("AUTH", "oauth_token");
    ASSERT_FALSE(token.empty());
    // The settings return the token in readable form, but the file must not contain that text.
    EXPECT_EQ(read_file(stored.user_config_file).find(token), std::string::npos);
    // Presents the stored token to the backend, which shows that it is usable and not just
    // present.
    EXPECT_EQ(core::AuthApp(stored).validate_token(), (core::Validation{true, true}));

    // The same button that started the sign-in now closes the dialog as accepted.
    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(SignInDialogTest, FailuresShowTheirTranslatedTextAndAllowAnotherTry) {
    struct Case {
        std::string name;
        std::string email;
        bool dead_backend;
        std::string language;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"network failure", EMAIL, true, "en",
         "Sign-in failed: The server cannot be reached. Check the network connection and try "
         "again."},
        {"network failure in Dutch", EMAIL, true, "nl",
         "Aanmelden mislukt: De server is niet bereikbaar. Controleer de netwerkverbinding en "
         "probeer het opnieuw."},
        {"address refused", "not-an-address", false, "en",
         "Sign-in failed: A valid Email is required"},
    };
    // One backend serves all cases; the network failures only point the settings at the dead
    // address.
    serve({"--auto-confirm"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Runs before the dialog is built, so each round starts with its own URL and language and
        // with no token.
        configure(c.dead_backend ? DEAD_BACKEND : standin->base_url(), c.language, "");
        manager::SignInDialog dialog;
        dialog.show();
        dialog.email_field()->setText(QString::fromStdString(c.email));
        QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
        // The click disables OK, so its return marks the end of the attempt, whatever the outcome.
        ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.ok_button()->isEnabled(); }, WAIT_MS));
        EXPECT_EQ(dialog.status_label()->text().toStdString(), c.text);
        EXPECT_FALSE(dialog.signed_in());
        EXPECT_TRUE(dialog.email_field()->isEnabled());
        EXPECT_TRUE(dialog.cancel_button()->isVisible());
        EXPECT_EQ(stored_token(), "");
    }
}

// An address of only spaces counts as empty: the dialog stays editable and neither endpoint
// receives a request.
TEST_F(SignInDialogTest, BlankAddressAsksNothing) {
    serve({"--auto-confirm"});
    manager::SignInDialog dialog;
    dialog.show();
    dialog.email_field()->setText("   ");
    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
    EXPECT_TRUE(dialog.email_field()->isEnabled());
    EXPECT_TRUE(dialog.ok_button()->isEnabled());
    EXPECT_EQ(requests("initiate"), 0);
    EXPECT_EQ(requests("token"), 0);
}

TEST_F(SignInDialogTest, CancelWhileWaitingForTheLinkStopsPollingAndStoresNothing) {
    // Started without automatic confirmation, so the dialog keeps waiting for the link and there
    // is time to cancel.
    serve({});
    manager::SignInDialog dialog;
    dialog.show();
    dialog.email_field()->setText(EMAIL);
    QTest::mouseClick(dialog.ok_button(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return dialog.status_label()->text().startsWith("Check your mailbox"); }, WAIT_MS));
    QTest::mouseClick(dialog.cancel_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    // Taken after the cancel, as the baseline for the comparison below.
    const int polls = requests("token");

    // A link confirmed after the cancel signs nothing in.
    const std::string guid = standin->control(json::object())["activations"][0]["guid"];
    standin->control({{"confirm", {guid}}});
    // Longer than the three seconds between the start and the first poll, so a timer that was
    // still running would raise the count.
    QTest::qWait(3500);
    EXPECT_EQ(requests("token"), polls);
    EXPECT_EQ(stored_token(), "");
    EXPECT_FALSE(dialog.signed_in());
}

TEST_F(SignInDialogTest, SignOutEndsTheSessionAndEmptiesTheToken) {
    serve({"--token", TOKEN}, "en", TOKEN);
    manager::SignOutDialog dialog;
    dialog.show();
    // This first click signs out. The button then reads OK, and the second click only closes the
    // dialog, which is why the backend sees one deactivate request.
    QTest::mouseClick(dialog.yes_button(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.signed_out(); }, WAIT_MS));
    EXPECT_EQ(dialog.status_label()->text(), "Signed out.");
    EXPECT_EQ(dialog.yes_button()->text(), "OK");
    EXPECT_FALSE(dialog.cancel_button()->isVisible());
    EXPECT_EQ(stored_token(), "");
    EXPECT_EQ(requests("deactivate"), 1);
    QTest::mouseClick(dialog.yes_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
}

TEST_F(SignInDialogTest, SignOutCancelledKeepsTheToken) {
    serve({"--token", TOKEN}, "nl", TOKEN);
    manager::SignOutDialog dialog;
    dialog.show();
    // Escape rejects a QDialog, so this takes the cancel path without touching a button.
    QTest::keyClick(&dialog, Qt::Key_Escape);
    EXPECT_EQ(dialog.result(), QDialog::Rejected);
    EXPECT_FALSE(dialog.signed_out());
    // The token is kept locally and the backend was not asked to end the session, so the client is
    // still signed in on both sides.
    EXPECT_EQ(stored_token(), TOKEN);
    EXPECT_EQ(requests("deactivate"), 0);
}

}  // namespace
}  // namespace tarvel::test
