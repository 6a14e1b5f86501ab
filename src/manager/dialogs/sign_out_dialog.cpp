/*
 * Asks whether to sign this client out, does it on a worker thread and shows the result in the
 * same window. The constructor builds the question and footer; start() launches the worker, which
 * posts its outcome back to the GUI thread, where finish() joins it and updates the widgets. The
 * worker itself touches no widget. done_ and signed_out_ are written in finish() alone, so they
 * need no lock.
 */
#include "manager/dialogs/sign_out_dialog.hpp"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/runtime/config.hpp"
#include "core/signin/sign_in_flow.hpp"
#include "manager/dialogs/dialog_frame.hpp"
#include "manager/dialogs/dialog_texts.hpp"
#include "manager/dialogs/sign_dialog_frame.hpp"
#include "manager/theme.hpp"

namespace tarvel::manager {

namespace {

struct SignOutOutcome {
    bool signed_out = false;
    std::string text;
};

// A failed sign-out becomes an outcome with its text. The settings are constructed before the try,
// so a failure to load them goes on to the handler in start().
SignOutOutcome sign_out_current_client() {
    core::ConfigFact settings;
    try {
        core::sign_out(settings);
        return {true, settings.translate("terminal_signed_out", "Signed out.")};
    } catch (const std::exception& e) {
        return {false, core::translated(settings, "terminal_sign_out_failed", "Sign-out failed: {}",
                                        e.what())};
    }
}

}  // namespace

SignOutDialog::SignOutDialog(QWidget* parent) : QDialog(parent) {
    const core::ConfigFact settings;
    resize(600, 330);
    const std::string email = settings.get("AUTH", "email");
    QVBoxLayout* body = decorate(*this, ui_text(settings, "signout_dialog_title", "Sign out"),
                                 QString::fromStdString(client_name(settings.server_client_id)));

    auto* form = new QVBoxLayout;
    form->setContentsMargins(22, 12, 22, 12);
    form->setSpacing(10);
    auto* question = new QLabel(
        email.empty()
            ? ui_text(settings, "signout_question",
                      "Sign this client out? It stops uploading until it is signed in again.")
            : ui_text(settings, "signout_question_email",
                      "Sign {} out of this client? It stops uploading until it is signed in "
                      "again.",
                      email),
        this);
    question->setWordWrap(true);
    form->addWidget(question);
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    form->addWidget(status_);
    body->addLayout(form);
    body->addStretch(1);

    // The first callback reads done_ when it is called, so it sees the change finish() makes
    // later.
    const SignFooter footer = add_sign_footer(
        *this, body, QStringLiteral("Ja / Yes"), [this] { return done_; }, [this] { start(); });
    cancel_ = footer.cancel;
    yes_ = footer.main;
    yes_->setFocus();
}

void SignOutDialog::start() {
    // The thread stays joinable until finish() joins it, so a second click during the exchange
    // starts nothing.
    if (worker_.joinable()) {
        return;
    }
    yes_->setEnabled(false);
    cancel_->setEnabled(false);
    worker_ = std::jthread([this] {
        SignOutOutcome outcome;
        // An exception that left the thread function would end the process through std::terminate.
        try {
            outcome = sign_out_current_client();
        } catch (const std::exception& e) {
            outcome.text = std::string("Sign-out failed: ") + e.what();
        }
        // The outcome is captured by copy, since the worker's local is gone when the GUI thread
        // runs the call. With this as context, Qt drops the call if the dialog is destroyed first.
        QMetaObject::invokeMethod(
            this,
            [this, outcome] { finish(outcome.signed_out, QString::fromStdString(outcome.text)); },
            Qt::QueuedConnection);
    });
}

void SignOutDialog::finish(bool signed_out, const QString& text) {
    // Posting the result was the worker's last act, so this join hardly blocks the window.
    worker_.join();
    // Set after a failure too: it means the attempt has ended, while signed_out_ tells how.
    done_ = true;
    signed_out_ = signed_out;
    show_status(status_, text, signed_out ? "ok" : "error");
    cancel_->hide();
    yes_->setText(QStringLiteral("OK"));
    yes_->setEnabled(true);
    yes_->setFocus();
    theme(*this);
}

int run_sign_out_dialog() {
    return run_sign_dialog([] {
        SignOutDialog dialog;
        dialog.exec();
        return dialog.signed_out();
    });
}

}  // namespace tarvel::manager
