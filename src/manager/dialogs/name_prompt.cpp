/*
 * Asks for one line of text in a modal window with a field above a cancel and a save button.
 * ask_name builds the window on the stack, runs it and reads the stored result afterwards. Only
 * save fills that result, so closing the window in another way leaves it unset.
 */
#include "manager/dialogs/name_prompt.hpp"

#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "manager/dialogs/dialog_frame.hpp"

namespace tarvel::manager {

NamePrompt::NamePrompt(const QString& title, const QString& prompt, const QString& initial,
                       QWidget* parent)
    : QDialog(parent) {
    setModal(true);
    resize(560, 270);
    QVBoxLayout* body = decorate(*this, title, prompt);

    field_ = new QLineEdit(initial, this);
    auto* field_row = new QHBoxLayout;
    field_row->setContentsMargins(22, 14, 22, 14);
    field_row->addWidget(field_);
    body->addLayout(field_row);
    body->addStretch(1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(22, 18, 22, 18);
    footer->setSpacing(8);
    footer->addStretch(1);
    auto* cancel = new QPushButton(QStringLiteral("Annuleren / Cancel"), this);
    // Without this, Enter would press this button while it has the focus; now it stays with the
    // default button.
    cancel->setAutoDefault(false);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(cancel);
    save_ = new QPushButton(QStringLiteral("Opslaan / Save"), this);
    save_->setDefault(true);
    connect(save_, &QPushButton::clicked, this, &NamePrompt::save);
    footer->addWidget(save_);
    body->addLayout(footer);
    field_->setFocus();
}

// Stores the text before accept ends the event loop in which ask_name waits. "  north " is stored
// as "north"; three spaces trim to nothing and return early.
void NamePrompt::save() {
    const QString text = field_->text().trimmed();
    if (text.isEmpty()) {
        return;
    }
    result_ = text;
    accept();
}

std::optional<QString> ask_name(QWidget* parent, const QString& title, const QString& prompt,
                                const QString& initial) {
    NamePrompt prompt_dialog(title, prompt, initial, parent);
    prompt_dialog.exec();
    return prompt_dialog.result_text();
}

}  // namespace tarvel::manager
