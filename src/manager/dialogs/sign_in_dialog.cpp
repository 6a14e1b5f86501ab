/*
 * Runs an e-mail sign-in behind a window that stays responsive. The main button calls start, which
 * hands the address to a worker thread; run performs the exchange there and posts status texts and
 * the final result back to the window's thread, where finish joins the worker and updates the
 * widgets. signed_in_ then makes the next click on the button close the window. Closing at any
 * moment stops and joins the worker first.
 */
#include "manager/dialogs/sign_in_dialog.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "core/runtime/config.hpp"
#include "core/signin/sign_in_flow.hpp"
#include "manager/dialogs/dialog_frame.hpp"
#include "manager/dialogs/dialog_texts.hpp"
#include "manager/dialogs/sign_dialog_frame.hpp"

namespace tarvel::manager {

SignInDialog::SignInDialog(QWidget* parent) : QDialog(parent) {
    const core::ConfigFact settings;
    resize(600, 340);
    QVBoxLayout* body =
        decorate(*this, ui_text(settings, "signin_dialog_title", "Sign in"),
                 ui_text(settings, "signin_dialog_subtitle",
                         "Sign in {} with the e-mail address of its archive account. A "
                         "confirmation link is mailed to that address.",
                         client_name(settings.server_client_id)));
    const QString caption = ui_text(settings, "signin_email_caption", "E-mail address");

    auto* form = new QVBoxLayout;
    form->setContentsMargins(22, 14, 22, 8);
    form->setSpacing(6);
    form->addWidget(new QLabel(caption, this));
    email_ = new QLineEdit(QString::fromStdString(settings.get("AUTH", "email")), this);
    email_->setAccessibleName(caption);
    form->addWidget(email_);
    status_ = new QLabel(this);
    status_->setWordWrap(true);
    status_->setMinimumHeight(44);
    status_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    form->addWidget(status_);
    body->addLayout(form);
    body->addStretch(1);

    const SignFooter footer = add_sign_footer(
        *this, body, QStringLiteral("OK"), [this] { return signed_in_; }, [this] { start(); });
    cancel_ = footer.cancel;
    ok_ = footer.main;
    connect(this, &QDialog::finished, this, [this] { cancel_wait(); });
    email_->setFocus();
}

// Covers destruction without a finished signal. The worker uses this, mutex_ and wake_, so it must
// have ended before the members go.
SignInDialog::~SignInDialog() {
    cancel_wait();
}

void SignInDialog::start() {
    const QString email = email_->text().trimmed();
    // The worker stays joinable until finish or cancel_wait joins it, so this also refuses a
    // second attempt while one is running.
    if (email.isEmpty() || worker_.joinable()) {
        return;
    }
    email_->setEnabled(false);
    ok_->setEnabled(false);
    show_status(status_, QString(), "muted");
    worker_ = std::jthread(
        [this, address = email.toStdString()](std::stop_token stop) { run(stop, address); });
}

// On the worker thread: every result reaches the window through its event queue.
void SignInDialog::run(std::stop_token stop, const std::string& email) {
    const auto post = [this](auto action) {
        QMetaObject::invokeMethod(this, std::move(action), Qt::QueuedConnection);
    };
    const auto show = [this, &post](const std::string& text) {
        post([this, text = QString::fromStdString(text)] { show_status(status_, text, "muted"); });
    };
    core::SignInOutcome outcome;
    try {
        // The worker builds its own settings object instead of sharing one with the window's
        // thread.
        core::ConfigFact settings;
        outcome = core::sign_in(
            settings, email,
            {show, show, [this, &stop](std::chrono::seconds wait) { return pause(stop, wait); }});
    } catch (const std::exception& e) {
        outcome.text = e.what();
    }
    // A cancelled exchange has no result to show.
    if (!outcome.cancelled) {
        post([this, outcome] { finish(outcome.signed_in, QString::fromStdString(outcome.text)); });
    }
}

// Waits between steps of the exchange and tells whether to go on. The predicate is always false,
// so only the timeout or a stop request ends the wait: with 5 seconds, an undisturbed wait returns
// true, while a stop after 2 seconds wakes it at once and returns false.
bool SignInDialog::pause(const std::stop_token& stop, std::chrono::seconds wait) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

void SignInDialog::cancel_wait() {
    if (worker_.joinable()) {
        // The request must precede join, as it wakes a worker that sits in pause; join then blocks
        // until run returns.
        worker_.request_stop();
        worker_.join();
    }
}

void SignInDialog::finish(bool signed_in, const QString& text) {
    // Joining here makes worker_ free for another attempt; the check is for a result still queued
    // when cancel_wait has already joined.
    if (worker_.joinable()) {
        worker_.join();
    }
    signed_in_ = signed_in;
    show_status(status_, text, signed_in ? "ok" : "error");
    ok_->setEnabled(true);
    ok_->setFocus();
    cancel_->setVisible(!signed_in);
    email_->setEnabled(!signed_in);
}

int run_sign_in_dialog() {
    return run_sign_dialog([] {
        SignInDialog dialog;
        dialog.exec();
        // Returns the outcome, not exec's code, so closing the window by other means after a
        // successful sign-in still counts.
        return dialog.signed_in();
    });
}

}  // namespace tarvel::manager
