/*
 * Shared parts of the sign-in and sign-out windows: a footer with one button for both starting and
 * closing, a status label that changes its tone, and the process entry that turns a dialog's
 * outcome into an exit code. The callbacks given to the footer live in the button's connection, so
 * whatever they capture must live as long as the dialog.
 */
#include "manager/dialogs/sign_dialog_frame.hpp"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include <utility>

#include "core/runtime/config.hpp"
#include "core/runtime/logging.hpp"
#include "manager/application.hpp"

namespace tarvel::manager {

SignFooter add_sign_footer(QDialog& dialog, QVBoxLayout* body, const QString& main_text,
                           std::function<bool()> done, std::function<void()> start) {
    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(22, 18, 22, 18);
    footer->setSpacing(8);
    footer->addStretch(1);
    SignFooter buttons;
    buttons.cancel = new QPushButton(QStringLiteral("Annuleren / Cancel"), &dialog);
    buttons.cancel->setAutoDefault(false);
    QObject::connect(buttons.cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    footer->addWidget(buttons.cancel);
    buttons.main = new QPushButton(main_text, &dialog);
    buttons.main->setDefault(true);
    QObject::connect(buttons.main, &QPushButton::clicked, &dialog,
                     [&dialog, done = std::move(done), start = std::move(start)] {
                         // Asked again at each click, so the same button starts a new attempt
                         // after a failure and closes the window after a success.
                         if (done()) {
                             dialog.accept();
                         } else {
                             start();
                         }
                     });
    footer->addWidget(buttons.main);
    body->addLayout(footer);
    return buttons;
}

void show_status(QLabel* status, const QString& text, const char* tone) {
    status->setText(text);
    // Style sheet rules that select on a property are not evaluated again when it changes;
    // unpolish and polish make the label take the new tone.
    status->setProperty("tone", tone);
    status->style()->unpolish(status);
    status->style()->polish(status);
}

int run_sign_dialog(const std::function<bool()>& run_dialog) {
    const core::ConfigFact settings;
    core::init_logging(settings.user_config_file);
    // Widgets need an application object, so it is made before run_dialog and kept until that
    // returns.
    const auto app = make_application();
    return run_dialog() ? 0 : 1;
}

}  // namespace tarvel::manager
