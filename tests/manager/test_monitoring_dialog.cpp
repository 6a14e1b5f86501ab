// The monitoring settings dialog on real settings files, the test mail against a real
// SMTP server.
#include "manager/dialogs/monitoring_dialog.hpp"

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <optional>
#include <string>
#include <vector>

#include "core/clients/account_registry.hpp"
#include "core/monitoring/monitoring_settings.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "core/runtime/protected_secret.hpp"
#include "modal.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
namespace ms = core::monitoring_settings;

// Gives null when the field is not a line edit. Callers use the result directly, so section and
// key must name a text field.
QLineEdit* edit(const manager::MonitoringDialog& dialog, const char* section, const char* key) {
    return dynamic_cast<QLineEdit*>(dialog.field(section, key));
}

// The same for a selection field, such as the SMTP security.
QComboBox* choice(const manager::MonitoringDialog& dialog, const char* section, const char* key) {
    return dynamic_cast<QComboBox*>(dialog.field(section, key));
}

// Filled in later, while the message box is open, so it must outlive the click that raises the
// box.
struct Box {
    QString title;
    QString text;
};

// Closes the next message box and keeps its title and text.
void answer_box(Box& box) {
    // Must be arranged before that click: a modal box holds the click until it is closed, and code
    // after it would come too late. Return presses the box's default button.
    when_modal([&box](QWidget& modal) {
        box = {modal.windowTitle(), message_of(modal)};
        QTest::keyClick(&modal, Qt::Key_Return);
    });
}

// Members are built in this order and destroyed in reverse, so the isolated machine and the
// environment are in place before the registry exists and remain until it is gone.
class MonitoringDialogTest : public testing::Test {
  protected:
    IsolatedMachine machine;
    ScopedEnv resources{"TARVEL_RESOURCE_DIR", TARVEL_SOURCE_DIR};
    ScopedEnv dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv other_dev_mode{"DEV_MODE", std::nullopt};
    TempDir folders;
    core::AccountRegistry registry;
    // The short messages the dialog reports through its first action, each with its duration in
    // seconds. An empty list means nothing was reported as saved.
    std::vector<std::pair<QString, int>> flashes;

    // Canonical, so a temporary folder reached through a link still gives its real path.
    fs::path tmp() const { return fs::canonical(folders.path()); }
    // Returns the id from the registry, which the dialog and the settings paths need; the name
    // only labels the client. The language also decides the language of the dialog.
    std::string add(const std::string& name, const std::string& language = "en") {
        return registry.add(name, tmp() / name, tmp() / "legacy", language).id;
    }
    // A client's own settings, as opposed to general_ini(), which holds the ones that clients
    // inherit.
    static fs::path user_ini(const std::string& id) {
        return core::get_server_data_dir(core::ClientId(id)) / "user.ini";
    }
    static fs::path general_ini() { return core::application_settings::settings_path(); }
    // The second action opens the service account. It is left empty here because a client's dialog
    // has no button for it; the general test that clicks the button supplies its own. The first
    // captures the fixture, so the dialog must not outlive the test.
    manager::MonitoringDialog::Actions actions() {
        return {[this](const QString& text, int seconds) { flashes.emplace_back(text, seconds); },
                {}};
    }
    // Starts from the defaults so that each expected key is present, then sets a complete section
    // of its own, without login, for the local test server on the given port.
    static ms::Section relay_smtp(int port) {
        ms::Section smtp = ms::defaults().at("SMTP");
        smtp["enabled"] = "true";
        smtp["inherit"] = "false";
        smtp["host"] = "127.0.0.1";
        smtp["port"] = std::to_string(port);
        smtp["security"] = "relay";
        smtp["sender"] = "tarvel@example.com";
        smtp["recipients"] = "ops@example.com";
        return smtp;
    }
    // Loads the file first so that the other sections are written back with it. The given section
    // is replaced as a whole, not merged, which is why callers begin with the defaults.
    static void store(const fs::path& file, const std::string& section, const ms::Section& keys) {
        ms::Sections sections = ms::load(file);
        sections[section] = keys;
        ms::save(file, sections);
    }
};

TEST_F(MonitoringDialogTest, ClientModeShowsTheStoredValuesAndInheritanceGreysTheSection) {
    const std::string acme = add("Acme");
    ms::Section snmp = ms::defaults().at("SNMP");
    snmp["inherit"] = "false";
    snmp["port"] = "1171";
    snmp["auth_password"] = core::protect("auth-secret-1");
    store(user_ini(acme), "SNMP", snmp);

    // The first argument is the client whose settings are edited, or nullopt for the general ones;
    // the second is the selected client.
    manager::MonitoringDialog dialog(acme, acme, actions());
    EXPECT_EQ(dialog.windowTitle(), "Monitoring \u2014 Acme");
    ASSERT_EQ(dialog.tabs()->count(), 3);
    EXPECT_EQ(dialog.tabs()->tabText(2), "Daily report");
    EXPECT_EQ(dialog.service_account_button(), nullptr);

    // SMTP inherits (nothing stored), SNMP has its own values.
    EXPECT_TRUE(dialog.inherit_box("SMTP")->isChecked());
    EXPECT_FALSE(dialog.enable_box("SMTP")->isEnabled());
    EXPECT_FALSE(edit(dialog, "SMTP", "host")->isEnabled());
    EXPECT_FALSE(choice(dialog, "SMTP", "security")->isEnabled());
    // The test button stays usable while the section is grey, because an inheriting client can
    // still send a test with the general settings.
    EXPECT_TRUE(dialog.test_button()->isEnabled());
    EXPECT_FALSE(dialog.inherit_box("SNMP")->isChecked());
    EXPECT_TRUE(edit(dialog, "SNMP", "port")->isEnabled());
    EXPECT_EQ(edit(dialog, "SNMP", "port")->text(), "1171");
    EXPECT_EQ(dialog.enable_box("SNMP")->text(), "Enable SNMPv3");
    // A stored secret is never shown, and its field masks what is typed.
    EXPECT_EQ(edit(dialog, "SNMP", "auth_password")->text(), "");
    EXPECT_EQ(edit(dialog, "SNMP", "auth_password")->echoMode(), QLineEdit::Password);
    edit(dialog, "SMTP", "password")->setText("abc");
    EXPECT_EQ(edit(dialog, "SMTP", "password")->displayText(), "***");
    edit(dialog, "SMTP", "password")->clear();

    // Both boxes are toggled in the open dialog: the fields must follow at once, without saving or
    // reopening.
    dialog.inherit_box("SMTP")->setChecked(false);
    EXPECT_TRUE(dialog.enable_box("SMTP")->isEnabled());
    EXPECT_TRUE(edit(dialog, "SMTP", "host")->isEnabled());
    dialog.inherit_box("SNMP")->setChecked(true);
    EXPECT_FALSE(edit(dialog, "SNMP", "port")->isEnabled());
}

TEST_F(MonitoringDialogTest, SaveKeepsABlankSecretAndProtectsATypedOne) {
    const std::string acme = add("Acme");
    ms::Section snmp = ms::defaults().at("SNMP");
    snmp["inherit"] = "false";
    snmp["enabled"] = "true";
    snmp["host"] = "127.0.0.1";
    snmp["port"] = "1171";
    snmp["allowed_hosts"] = "127.0.0.1";
    snmp["auth_password"] = core::protect("auth-secret-1");
    snmp["priv_password"] = core::protect("priv-secret-1");
    store(user_ini(acme), "SNMP", snmp);
    // Read back from the file before the dialog opens, so the comparison after saving is with the
    // protected text as stored. Equality there shows that the blank field left it untouched.
    const std::string kept_auth = ms::load(user_ini(acme)).at("SNMP").at("auth_password");

    manager::MonitoringDialog dialog(acme, acme, actions());
    edit(dialog, "SNMP", "priv_password")->setText("priv-secret-2");
    // The surrounding spaces must be gone in the saved value.
    edit(dialog, "SNMP", "oid_root")->setText("  1.3.6.1.4.1.99999  ");
    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);

    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(flashes.size(), 1U);
    EXPECT_EQ(flashes[0].first, "Monitoring saved. The running service reloads it automatically.");
    EXPECT_EQ(flashes[0].second, 15);
    const ms::Section saved = ms::load(user_ini(acme)).at("SNMP");
    EXPECT_EQ(saved.at("auth_password"), kept_auth);
    // The typed secret is compared after revealing it, while the raw file is searched further down
    // to show that its plain text was not written.
    EXPECT_EQ(core::reveal(saved.at("priv_password")), "priv-secret-2");
    EXPECT_EQ(saved.at("oid_root"), "1.3.6.1.4.1.99999");
    EXPECT_EQ(read_file(user_ini(acme)).find("priv-secret-2"), std::string::npos);
    // Saving writes the untouched SMTP section too, still inheriting; changing one tab must not
    // detach the others from the general settings.
    EXPECT_EQ(ms::load(user_ini(acme)).at("SMTP").at("inherit"), "true");
}

TEST_F(MonitoringDialogTest, RefusalsShowTheValidationTextAndKeepTheDialogOpen) {
    struct Case {
        std::string name;
        std::function<void(manager::MonitoringDialog&)> fill;
        std::string text;
    };
    const std::string acme = add("Acme");
    const std::string beta = add("Beta");
    ms::Section taken = ms::defaults().at("SNMP");
    taken["inherit"] = "false";
    taken["enabled"] = "true";
    taken["host"] = "127.0.0.1";
    taken["port"] = "1181";
    taken["allowed_hosts"] = "127.0.0.1";
    taken["auth_password"] = core::protect("auth-secret-1");
    taken["priv_password"] = core::protect("priv-secret-1");
    store(user_ini(beta), "SNMP", taken);

    // Each case breaks one rule: 70000 lies above the highest port 65535, 1181 is taken by Beta,
    // and 25:00 has an hour past 23. Inheritance is switched off first, since the fields are
    // disabled while it is on.
    const std::vector<Case> cases = {
        {"port out of range",
         [](auto& d) {
             d.inherit_box("SMTP")->setChecked(false);
             edit(d, "SMTP", "port")->setText("70000");
         },
         "SMTP: choose a port from 1 to 65535."},
        {"listener of another client",
         [](auto& d) {
             d.inherit_box("SNMP")->setChecked(false);
             d.enable_box("SNMP")->setChecked(true);
             edit(d, "SNMP", "host")->setText("127.0.0.1");
             edit(d, "SNMP", "port")->setText("1181");
             edit(d, "SNMP", "allowed_hosts")->setText("127.0.0.1");
             edit(d, "SNMP", "auth_password")->setText("auth-secret-2");
             edit(d, "SNMP", "priv_password")->setText("priv-secret-2");
         },
         "This SNMP address/port is already configured for another client. Choose a unique "
         "port."},
        {"report time",
         [](auto& d) {
             d.inherit_box("REPORT")->setChecked(false);
             d.enable_box("REPORT")->setChecked(true);
             edit(d, "REPORT", "time")->setText("25:00");
         },
         "Use HH:MM for the daily report time."},
    };
    // The whole file is compared after each refusal, so a partly written section would show as
    // well.
    const std::string before = read_file(user_ini(acme));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new dialog for each case, so the entries of one refusal do not carry over to the next.
        manager::MonitoringDialog dialog(acme, acme, actions());
        dialog.show();
        c.fill(dialog);
        Box box;
        answer_box(box);
        QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
        EXPECT_EQ(box.title, "Monitoring");
        EXPECT_EQ(box.text.toStdString(), c.text);
        EXPECT_TRUE(dialog.isVisible());
        EXPECT_EQ(read_file(user_ini(acme)), before);
    }
    EXPECT_TRUE(flashes.empty());
}

TEST_F(MonitoringDialogTest, GeneralModeHasNoInheritanceAndSavesEverySectionAsOwn) {
    const std::string acme = add("Acme", "nl");
    int opened = 0;
    // Without a client id the dialog edits the general settings. Its language then comes from the
    // selected client, here a Dutch one.
    manager::MonitoringDialog dialog(
        std::nullopt, acme,
        {[this](const QString& t, int s) { flashes.emplace_back(t, s); }, [&opened] { ++opened; }});
    EXPECT_TRUE(dialog.dutch());
    EXPECT_EQ(dialog.windowTitle(), "Monitoring \u2014 Algemene instellingen");
    // General settings have nothing above them to inherit from, so the box does not exist and the
    // accessor gives null.
    EXPECT_EQ(dialog.inherit_box("SMTP"), nullptr);
    EXPECT_EQ(dialog.tabs()->tabText(2), "Dagrapport");
    EXPECT_EQ(dialog.enable_box("REPORT")->text(), "Dagrapport inschakelen");
    EXPECT_EQ(dialog.enable_box("METRICS")->text(), "Metrics inschakelen");
    EXPECT_EQ(dialog.save_button()->text(), "Opslaan");
    EXPECT_EQ(dialog.close_button()->text(), "Sluiten");
    EXPECT_EQ(dialog.test_button()->text(), "Testmail versturen");
    ASSERT_NE(dialog.service_account_button(), nullptr);
    EXPECT_EQ(dialog.service_account_button()->text(), "Algemeen serviceaccount");
    QTest::mouseClick(dialog.service_account_button(), Qt::LeftButton);
    EXPECT_EQ(opened, 1);

    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    ASSERT_EQ(flashes.size(), 1U);
    EXPECT_EQ(flashes[0].first,
              "Monitoring opgeslagen. De actieve service leest dit automatisch opnieuw in.");
    const core::IniDocument stored = core::IniDocument::load(general_ini());
    // All three sections must be stored as not inheriting, although nothing was changed in the
    // dialog. METRICS is not in the list because its section has no inherit key.
    for (const char* section : {"SMTP", "SNMP", "REPORT"}) {
        EXPECT_EQ(stored.get(section, "inherit"), "false") << section;
    }
}

// The monitor service's endpoint is set in general mode only, on a tab of its own.
TEST_F(MonitoringDialogTest, GeneralModeHasAMetricsTabThatSavesTheEndpoint) {
    const std::string acme = add("Acme");
    manager::MonitoringDialog dialog(std::nullopt, acme, actions());
    dialog.show();
    ASSERT_EQ(dialog.tabs()->count(), 4);
    EXPECT_EQ(dialog.tabs()->tabText(3), "Metrics");
    EXPECT_EQ(dialog.enable_box("METRICS")->text(), "Enable Metrics");
    EXPECT_FALSE(dialog.enable_box("METRICS")->isChecked());
    EXPECT_EQ(edit(dialog, "METRICS", "host")->text(), "127.0.0.1");
    EXPECT_EQ(edit(dialog, "METRICS", "port")->text(), "9742");
    EXPECT_EQ(edit(dialog, "METRICS", "allowed_hosts")->text(), "127.0.0.1/32");

    dialog.enable_box("METRICS")->setChecked(true);
    // Zero is just below the lowest port allowed. The refusal leaves the dialog open, and the same
    // dialog is then corrected and saved.
    edit(dialog, "METRICS", "port")->setText("0");
    Box box;
    answer_box(box);
    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
    EXPECT_EQ(box.text.toStdString(), "METRICS: choose a port from 1 to 65535.");
    EXPECT_TRUE(dialog.isVisible());

    edit(dialog, "METRICS", "port")->setText(" 9800 ");
    edit(dialog, "METRICS", "allowed_hosts")->setText("127.0.0.1, 192.0.2.0/24");
    QTest::mouseClick(dialog.save_button(), Qt::LeftButton);
    EXPECT_EQ(dialog.result(), QDialog::Accepted);
    // The whole section is compared, so a surplus key such as inherit would fail. The port is
    // stored without its spaces, and the list of hosts as it was typed.
    EXPECT_EQ(ms::load(general_ini()).at("METRICS"),
              (ms::Section{{"enabled", "true"},
                           {"host", "127.0.0.1"},
                           {"port", "9800"},
                           {"allowed_hosts", "127.0.0.1, 192.0.2.0/24"}}));

    manager::MonitoringDialog client(acme, acme, actions());
    EXPECT_EQ(client.tabs()->count(), 3) << "a client has no endpoint of its own";
}

TEST_F(MonitoringDialogTest, TestMailOfAnInheritingClientUsesTheGeneralSmtpSettings) {
    SmtpServer server(folders / "smtp", SmtpServer::Mode::Relay);
    const std::string acme = add("Acme");
    // Only the general file gets the server's port. The client's own file is left alone, so a mail
    // that arrives can only have used the general settings.
    store(general_ini(), "SMTP", relay_smtp(server.port()));

    manager::MonitoringDialog dialog(acme, acme, actions());
    dialog.show();
    ASSERT_TRUE(dialog.inherit_box("SMTP")->isChecked());
    QTest::mouseClick(dialog.test_button(), Qt::LeftButton);
    // Sending goes on after the click returns: the button is disabled meanwhile, which prevents a
    // second test from being started, and the line below it shows the progress.
    EXPECT_FALSE(dialog.test_button()->isEnabled());
    EXPECT_EQ(dialog.result_line()->text(), "Sending test email\u2026");

    // The enabled button marks the end of the test, whether it succeeded or not. qWaitFor keeps
    // the event loop running, for 20 seconds at most.
    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.test_button()->isEnabled(); }, 20000));
    EXPECT_EQ(dialog.result_line()->text(),
              "Test email accepted by the SMTP server. Check the recipient mailbox.");
    const auto mails = server.received();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_EQ(mails[0].rcpt_tos, std::vector<std::string>{"ops@example.com"});
    // The mail names the client that asked for the test, by id and by name, even though the server
    // settings are the general ones.
    EXPECT_NE(mails[0].content.find("Tarvel client: " + acme), std::string::npos);
    EXPECT_NE(mails[0].content.find("Tarvel Server SMTP test\r\nClient: Acme\r\nThis email was "
                                    "explicitly requested using the SMTP test button."),
              std::string::npos);
    // Testing saves nothing.
    EXPECT_EQ(ms::load(user_ini(acme)).at("SMTP").at("inherit"), "true");
}

TEST_F(MonitoringDialogTest, FailedTestMailShowsOnlyTheErrorKindAndTheButtonComesBack) {
    SmtpServer server(folders / "smtp", SmtpServer::Mode::StartTlsAuth);
    // Lets the certificate of the test server be accepted, so the connection gets as far as the
    // login and the wrong password is what fails.
    ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
    const std::string acme = add("Acme");
    manager::MonitoringDialog dialog(acme, acme, actions());
    dialog.show();
    dialog.inherit_box("SMTP")->setChecked(false);
    // Only the four keys copied below are used; security and login are set for this server, which
    // requires both.
    const ms::Section smtp = relay_smtp(server.port());
    for (const char* key : {"host", "port", "sender", "recipients"}) {
        edit(dialog, "SMTP", key)->setText(QString::fromStdString(smtp.at(key)));
    }
    choice(dialog, "SMTP", "security")->setCurrentText("starttls");
    edit(dialog, "SMTP", "username")->setText(SmtpServer::USER);
    edit(dialog, "SMTP", "password")->setText("wrong-password");
    QTest::mouseClick(dialog.test_button(), Qt::LeftButton);

    ASSERT_TRUE(QTest::qWaitFor([&] { return dialog.test_button()->isEnabled(); }, 20000));
    const QString result = dialog.result_line()->text();
    EXPECT_TRUE(result.startsWith("SMTP test failed: ")) << result.toStdString();
    // The search for a space starts after the prefix of 18 characters. Finding none means that a
    // single word follows, so no server reply or other detail can be in the line.
    EXPECT_EQ(result.indexOf(' ', QString("SMTP test failed: ").size()), -1)
        << "only the kind name: " << result.toStdString();
    EXPECT_FALSE(result.contains("wrong-password"));
    EXPECT_TRUE(server.received().empty());
}

TEST_F(MonitoringDialogTest, InvalidTestSettingsShowAnSmtpBoxAndSendNothing) {
    const std::string acme = add("Acme");
    manager::MonitoringDialog dialog(acme, acme, actions());
    dialog.show();
    // Switching inheritance off leaves the client with its own SMTP section, in which no server
    // address has been entered.
    dialog.inherit_box("SMTP")->setChecked(false);
    Box box;
    answer_box(box);
    QTest::mouseClick(dialog.test_button(), Qt::LeftButton);
    EXPECT_EQ(box.title, "SMTP");
    EXPECT_EQ(box.text, "SMTP: enter a server address.");
    // The settings are checked before the sending starts, so the button was not left disabled and
    // the result line stays empty.
    EXPECT_TRUE(dialog.test_button()->isEnabled());
    EXPECT_EQ(dialog.result_line()->text(), "");
}

}  // namespace
}  // namespace tarvel::test
