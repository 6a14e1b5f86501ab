/*
 * Builds two dialogs that edit the system account a client service runs under, one for a single
 * client and one for the general setting. A shared builder lays out the account and password
 * fields, with the account prefilled from the stored settings, and each dialog hands what was
 * typed to the service identity on save. An exception from there becomes an error box and leaves
 * the dialog open; success closes it and then runs the callbacks. The client dialog is meant to be
 * opened through the function at the end, which first makes sure that the service is registered
 * and stopped.
 */
#include "manager/dialogs/service_account_dialogs.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "core/clients/service_control.hpp"
#include "core/clients/service_identity.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/edition.hpp"
#include "manager/dialogs/dialog_frame.hpp"
#include "manager/dialogs/message_dialogs.hpp"

namespace tarvel::manager {

namespace {

const QString TITLE = QStringLiteral("Tarvel Server");
const QString PASSWORD_CAPTION =
    QStringLiteral("Password (protected with the machine key; blank keeps the saved password):");

// A missing "account" key gives an empty string, the same as a key stored blank, so in both cases
// the field starts empty and stands for the inherited or default account.
std::string stored_account(const std::filesystem::path& settings) {
    const auto policy = core::application_settings::read_service(settings);
    const auto account = policy.find("account");
    return account == policy.end() ? std::string() : account->second;
}

// The explanation, the two fields and the buttons below the frame's heading.
struct Form {
    // The dialog owns these widgets through Qt's parent chain; the struct merely carries the
    // pointers to the constructor, which copies them into its members.
    QLineEdit* account = nullptr;
    QLineEdit* password = nullptr;
    QPushButton* save = nullptr;
};

// Leaves the save button unconnected, because each dialog has its own save. Cancel is fully wired
// here and needs nothing from the caller.
Form build_form(QDialog& dialog, QVBoxLayout* body, const QStringList& lines,
                const QString& account_caption, const std::string& account, int width_chars,
                QChar mask, const QString& save_text) {
    set_password_character(dialog, mask);
    auto* form = new QVBoxLayout;
    form->setContentsMargins(22, 8, 22, 18);
    form->setSpacing(6);
    auto* explanation = new QLabel(lines.join(QLatin1Char('\n')), &dialog);
    explanation->setProperty("tone", "muted");
    form->addWidget(explanation);
    form->addSpacing(10);

    Form fields;
    // Sized from the font so that the field holds about width_chars characters, plus 16 pixels for
    // the edges: with an average width of 8 pixels, 50 characters give 416.
    const int width = dialog.fontMetrics().averageCharWidth() * width_chars + 16;
    form->addWidget(new QLabel(account_caption, &dialog));
    fields.account = new QLineEdit(QString::fromStdString(account), &dialog);
    fields.account->setFixedWidth(width);
    form->addWidget(fields.account);
    form->addSpacing(6);
    form->addWidget(new QLabel(PASSWORD_CAPTION, &dialog));
    fields.password = new QLineEdit(&dialog);
    fields.password->setEchoMode(QLineEdit::Password);
    fields.password->setFixedWidth(width);
    form->addWidget(fields.password);
    form->addSpacing(14);

    // One below the other, as wide as the wider of them.
    auto* buttons = new QWidget(&dialog);
    auto* column = new QVBoxLayout(buttons);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    fields.save = new QPushButton(save_text, buttons);
    // Enter in either field saves. Cancel gives up its auto-default role below, as otherwise it
    // would become the default button whenever it had the focus.
    fields.save->setDefault(true);
    column->addWidget(fields.save);
    auto* cancel = new QPushButton(QStringLiteral("Annuleren / Cancel"), buttons);
    cancel->setAutoDefault(false);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    column->addWidget(cancel);
    // The alignment keeps the container at its natural width; without it the layout would stretch
    // both buttons across the whole form.
    form->addWidget(buttons, 0, Qt::AlignLeft);
    body->addLayout(form);
    body->addStretch(1);
    return fields;
}

}  // namespace

// Two accounts appear here: current_account in the explanation is what the service has now, while
// the field holds what user.ini stores. For a client that inherits, the field is blank although
// the explanation names an account. The stored one is looked up through client_, as the parameter
// has already been moved from.
ClientServiceAccountDialog::ClientServiceAccountDialog(std::string client,
                                                       const std::string& current_account,
                                                       core::ServiceControl control, Flash flash,
                                                       QWidget* parent)
    : QDialog(parent),
      client_(std::move(client)),
      control_(std::move(control)),
      flash_(std::move(flash)) {
    resize(800, 490);
    QVBoxLayout* body =
        decorate(*this, QStringLiteral("Serviceaccount voor deze client"),
                 QStringLiteral(
                     "Leeg account = algemene instelling. Een ingevuld account krijgt voorrang."));
    setWindowTitle(QStringLiteral("Client service account"));
    const Form form = build_form(
        *this, body,
        {QStringLiteral("Current system account: ") + QString::fromStdString(current_account),
         QStringLiteral("Leave the account blank to inherit the general service account."),
         QStringLiteral("Grant this account Modify access to the client\u2019s upload and source "
                        "folders,"),
         QStringLiteral("and access to any network shares. Managed accounts ending in $ need no "
                        "password.")},
        QStringLiteral("System account (a local account name, or DOMAIN\\account):"),
        stored_account(core::get_server_data_dir(core::ClientId(client_)) / "user.ini"), 50,
        QChar(0x2022), QStringLiteral("Save service account"));
    account_ = form.account;
    password_ = form.password;
    save_ = form.save;
    connect(save_, &QPushButton::clicked, this, &ClientServiceAccountDialog::save);
}

// The field is emptied before the attempt, so after an error the password has to be typed again,
// while the account text stays.
void ClientServiceAccountDialog::save() {
    std::string password = password_->text().toStdString();
    password_->clear();
    try {
        core::ServiceIdentity(control_).configure_client(
            core::ClientId(client_), account_->text().trimmed().toStdString(), password);
    } catch (const std::exception& e) {
        // The local copy is overwritten with zeros on both ways out, here before the error box
        // opens, since that box may stay up for a long time.
        password.assign(password.size(), '\0');
        showerror(TITLE, QString::fromUtf8(e.what()), this);
        return;
    }
    password.assign(password.size(), '\0');
    // The dialog may be set to delete itself on close. Qt defers that deletion to the event loop,
    // so flash_ can still be used after accept.
    accept();
    if (flash_) {
        flash_(QStringLiteral("Service account saved. Start the client service and check its "
                              "status."),
               15);
    }
}

// Either callback may be empty; both are tested before use, because calling an empty std::function
// throws.
GeneralServiceAccountDialog::GeneralServiceAccountDialog(core::ServiceControl control, Flash flash,
                                                         std::function<void()> saved,
                                                         QWidget* parent)
    : QDialog(parent),
      control_(std::move(control)),
      flash_(std::move(flash)),
      saved_(std::move(saved)) {
    resize(850, 490);
    QVBoxLayout* body = decorate(
        *this, QStringLiteral("Algemeen serviceaccount"),
        QStringLiteral("De standaard systeemidentiteit voor clients zonder eigen serviceaccount."));
    setWindowTitle(QStringLiteral("General service account / Algemeen serviceaccount"));
    // Same form as the client dialog, but filled from the machine-wide settings and wider: 65
    // characters instead of 50. A blank account means root here, not inheritance.
    const Form form = build_form(
        *this, body,
        {QStringLiteral("Default: LocalSystem (root)."),
         QStringLiteral("Used by clients with an empty account. Client overrides remain "
                        "unchanged."),
         QStringLiteral("Changes apply when each client service next starts; running services "
                        "keep their current identity."),
         QStringLiteral("The central monitoring service runs separately as LocalSystem (root).")},
        QStringLiteral("System account (a local account name or DOMAIN\\account; blank = root):"),
        stored_account(core::application_settings::settings_path()), 65, QLatin1Char('*'),
        QStringLiteral("Save / Opslaan"));
    account_ = form.account;
    password_ = form.password;
    save_ = form.save;
    connect(save_, &QPushButton::clicked, this, &GeneralServiceAccountDialog::save);
}

void GeneralServiceAccountDialog::save() {
    try {
        // Spaces around the account are dropped, but the password goes through exactly as typed,
        // since spaces can be part of it.
        core::ServiceIdentity(control_).save_global(account_->text().trimmed().toStdString(),
                                                    password_->text().toStdString());
    } catch (const std::exception& e) {
        // The password stays for another try.
        showerror(TITLE, QString::fromUtf8(e.what()), this);
        return;
    }
    password_->clear();
    accept();
    if (flash_) {
        flash_(QStringLiteral("General service account saved. Restart inherited client services "
                              "to apply it."),
               20);
    }
    // Runs last, once the settings are stored and the dialog has been accepted, so the window
    // reads the new account when it refreshes.
    if (saved_) {
        saved_();
    }
}

// Every step that talks to the service manager sits in one try block, so a failed query,
// registration or account lookup ends in the same error box and a nullptr.
ClientServiceAccountDialog* open_client_service_account(const std::string& client,
                                                        const core::ServiceControl& control,
                                                        Flash flash, QWidget* parent) {
    std::string account;
    try {
        const core::ClientId id(client);
        core::ServiceState state = control.query_state(id);
        // A service that was just registered is taken as stopped without a second query, so the
        // check below lets it through.
        if (state == core::ServiceState::NotInstalled) {
            control.install(id, false);
            state = core::ServiceState::Stopped;
        }
        account = core::ServiceIdentity(control).current_account(id);
        // Anything but Stopped is turned away, which includes a service that is still starting or
        // stopping. The account has been read by then, so a failed lookup is reported first, even
        // for a running service.
        if (state != core::ServiceState::Stopped) {
            showinfo(TITLE,
                     QString::fromLatin1(core::STOP_BEFORE_CHANGE.data(),
                                         core::STOP_BEFORE_CHANGE.size()),
                     parent);
            return nullptr;
        }
    } catch (const std::exception& e) {
        showerror(TITLE, QString::fromUtf8(e.what()), parent);
        return nullptr;
    }
    auto* dialog =
        new ClientServiceAccountDialog(client, account, control, std::move(flash), parent);
    // The returned pointer is valid until the dialog closes; a caller that keeps it longer needs a
    // guard such as QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->show();
    return dialog;
}

}  // namespace tarvel::manager
