/*
 * Asks which of a client's import targets a source folder should feed and records the answer in
 * the account registry. The choices are read from the client's configuration while the dialog is
 * built, so later changes there do not show up. The dialog is accepted only after the registry
 * took the mapping, which lets the caller read success from the dialog's result.
 */
#include "manager/dialogs/upload_folder_picker.hpp"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "core/clients/account_registry.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/upload/upload_folders.hpp"
#include "manager/dialogs/dialog_frame.hpp"
#include "manager/dialogs/message_dialogs.hpp"

namespace tarvel::manager {

namespace {

// Reads the configuration from the client's own data directory and converts each target to Qt
// text, keeping the order in which the core lists them.
QStringList import_targets(const std::string& client) {
    const core::ConfigFact settings({}, nullptr, core::get_server_data_dir(core::ClientId(client)));
    QStringList targets;
    for (const auto& target : core::import_targets(settings)) {
        targets.append(QString::fromStdString(target));
    }
    return targets;
}

}  // namespace

UploadFolderPicker::UploadFolderPicker(std::string client, std::filesystem::path source,
                                       std::filesystem::path legacy_root, QWidget* parent)
    : QDialog(parent),
      client_(std::move(client)),
      source_(std::move(source)),
      legacy_root_(std::move(legacy_root)) {
    setModal(true);
    resize(640, 310);
    QVBoxLayout* body = decorate(*this, QStringLiteral("Uploadmap kiezen"),
                                 QStringLiteral("Kies de categorie of integratie waarin deze "
                                                "bronmap moet worden verwerkt."));
    setWindowTitle(QStringLiteral("Uploadmap kiezen / Choose upload folder"));

    auto* form = new QVBoxLayout;
    form->setContentsMargins(22, 12, 22, 8);
    form->setSpacing(8);
    form->addWidget(
        new QLabel(QStringLiteral("Move documents into this client\u2019s folder:"), this));
    targets_ = new QComboBox(this);
    // Uses client_ because the constructor's parameter was moved from in the initializer list and
    // no longer holds the name.
    targets_->addItems(import_targets(client_));
    targets_->setMinimumContentsLength(48);
    // Together with the minimum of 48 characters this fixes the width, so a very long target does
    // not widen the dialog.
    targets_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    form->addWidget(targets_, 0, Qt::AlignLeft);
    body->addLayout(form);
    body->addStretch(1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(22, 18, 22, 18);
    footer->addStretch(1);
    add_ = new QPushButton(QStringLiteral("Add folder"), this);
    add_->setDefault(true);
    connect(add_, &QPushButton::clicked, this, &UploadFolderPicker::add_mapping);
    footer->addWidget(add_);
    body->addLayout(footer);
}

// An exception from the registry leaves the picker open with the selection intact, so another
// target can be tried. With no targets to choose from, the current text is empty and is passed on
// like that.
void UploadFolderPicker::add_mapping() {
    try {
        core::AccountRegistry().add_folder(client_, source_, targets_->currentText().toStdString(),
                                           legacy_root_);
    } catch (const std::exception& e) {
        showerror(QStringLiteral("Tarvel Server"), QString::fromUtf8(e.what()), this);
        return;
    }
    accept();
}

}  // namespace tarvel::manager
