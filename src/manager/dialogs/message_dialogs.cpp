/*
 * Builds the modal message box and wraps it in functions that block until the user has answered.
 * The information, error and yes/no variants all run through run_box and differ only in whether a
 * second button is made. A pointer shared across the file remembers the main window as the
 * fallback parent. guarded() ties this to error handling by turning an exception into a log record
 * and a box.
 */
#include "manager/dialogs/message_dialogs.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "common/log.hpp"
#include "core/runtime/ini.hpp"
#include "manager/dialogs/dialog_frame.hpp"

namespace tarvel::manager {

namespace {

// A QPointer becomes null when its window is destroyed, so a later box opens without a parent and
// never over a dangling pointer.
QPointer<QWidget> main_window_;

bool run_box(const QString& title, const QString& message, bool confirm, QWidget* parent) {
    MessageDialog box(title, message, confirm, parent);
    return box.exec() == QDialog::Accepted;
}

}  // namespace

MessageDialog::MessageDialog(const QString& title, const QString& message, bool confirm,
                             QWidget* parent)
    : QDialog(parent != nullptr ? parent : main_window_.data()) {
    setModal(true);
    resize(600, 330);
    QVBoxLayout* body = decorate(*this, title);

    auto* text = new QLabel(message, this);
    text->setWordWrap(true);
    text->setMaximumWidth(550);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    text->setContentsMargins(22, 12, 22, 12);
    body->addWidget(text, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(22, 18, 22, 18);
    footer->setSpacing(8);
    footer->addStretch(1);
    // Without confirm, cancel_ stays null, so callers of cancel_button() must expect that.
    if (confirm) {
        cancel_ = new QPushButton(QStringLiteral("Annuleren / Cancel"), this);
        cancel_->setAutoDefault(false);
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
        footer->addWidget(cancel_);
    }
    accept_ = new QPushButton(confirm ? QStringLiteral("Ja / Yes") : QStringLiteral("OK"), this);
    // Enter answers with this button, as the cancel button is not auto-default.
    accept_->setDefault(true);
    connect(accept_, &QPushButton::clicked, this, &QDialog::accept);
    footer->addWidget(accept_);
    body->addLayout(footer);
    accept_->setFocus();
}

void set_main_window(QWidget* window) {
    main_window_ = window;
}

QWidget* main_window() {
    return main_window_.data();
}

bool showinfo(const QString& title, const QString& message, QWidget* parent) {
    return run_box(title, message, false, parent);
}

bool showerror(const QString& title, const QString& message, QWidget* parent) {
    return run_box(title, message, false, parent);
}

bool askyesno(const QString& title, const QString& message, QWidget* parent) {
    return run_box(title, message, true, parent);
}

QString failure_text(const QString& what, const std::exception& error) {
    QString text = what + QStringLiteral(": ") + QString::fromUtf8(error.what());
    // The cast sees the real type only because the exception arrives by reference; a copy as
    // std::exception would lose it. Other failures get just "what: reason".
    if (dynamic_cast<const core::IniParseError*>(&error) != nullptr) {
        text += QStringLiteral(
            "\n\nOpen that file in a text editor, correct the line named (each [section] "
            "appears once), save it and try again.");
    }
    return text;
}

void guarded(QWidget* parent, const QString& what, const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        // Logged before the box opens, since showerror does not return until the user closes it.
        log::error("{} failed: {}", what.toStdString(), e.what());
        showerror(QStringLiteral("Tarvel Server"), failure_text(what, e), parent);
    }
}

}  // namespace tarvel::manager
