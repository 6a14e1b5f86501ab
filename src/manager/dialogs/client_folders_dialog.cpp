/*
 * Shows one client's folder mappings and lets an administrator add or remove them. refresh()
 * copies the mappings from the account registry into shown_ and fills the list in the same order,
 * so a row number doubles as an index into shown_. Adding and removing go through the folder
 * picker and the registry, and a successful change is followed by refresh(), so the list shows
 * stored state and is not edited locally. update_upload_folders stands apart from the dialog: it
 * touches no widget and reports its outcome, failure included, as text.
 */
#include "manager/dialogs/client_folders_dialog.hpp"

#include "manager/dashboard_reading.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "common/error.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/upload/upload_folders.hpp"
#include "manager/colours.hpp"
#include "manager/dialogs/dialog_frame.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/dialogs/upload_folder_picker.hpp"

namespace tarvel::manager {

namespace {

const QString TITLE = QStringLiteral("Tarvel Server");

}  // namespace

QString mapping_line(const core::FolderMapping& mapping) {
    return QString::fromStdString(mapping.source) + QStringLiteral("  \u2192  ") +
           QString::fromStdString(mapping.target);
}

QString update_upload_folders(const std::string& client) {
    try {
        // The settings are built inside the try as well, so an exception from opening them becomes
        // the same kind of text as one from the update.
        const core::ConfigFact settings({}, nullptr,
                                        core::get_server_data_dir(core::ClientId(client)));
        const core::UpdateResult result = core::UploadFolders(settings).update();
        // Each arg call fills the lowest numbered marker left, so the order of the calls matters:
        // 3 created and 1 removed reads "3 toegevoegd, 1 lege mappen verwijderd".
        return QStringLiteral("Uploadmappen bijgewerkt: %1 toegevoegd, %2 lege mappen verwijderd.")
            .arg(result.created)
            .arg(result.removed);
    } catch (const std::exception& e) {
        return QStringLiteral("Uploadmappen niet bijgewerkt: ") +
               QString::fromStdString(error_kind(e));
    }
}

ClientFoldersDialog::ClientFoldersDialog(core::ClientRecord client,
                                         std::filesystem::path legacy_root,
                                         std::function<void()> update_folders, QWidget* parent,
                                         FolderChooser choose)
    : QDialog(parent),
      client_(std::move(client)),
      legacy_root_(std::move(legacy_root)),
      update_folders_(std::move(update_folders)),
      choose_(std::move(choose)) {
    resize(850, 480);
    // Read from client_, because the client parameter has already been moved from.
    const QString name = QString::fromStdString(client_.name);
    QVBoxLayout* body = decorate(*this, QStringLiteral("Clientmappen / Client folders"), name);
    setWindowTitle(QStringLiteral("Client folders \u2014 ") + name);

    auto* content = new QVBoxLayout;
    content->setContentsMargins(22, 8, 22, 0);
    content->setSpacing(10);
    auto* intro = new QLabel(
        QStringLiteral("Documents are moved from these sources into the selected upload folder.\n"
                       "Use network mounts for network shares. Folder permissions apply to this "
                       "client service."),
        this);
    intro->setProperty("tone", "muted");
    content->addWidget(intro);
    list_ = new QListWidget(this);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setStyleSheet(QStringLiteral("QListWidget::item { padding: 7px 8px; }"));
    content->addWidget(list_, 1);
    empty_ = new QLabel(QStringLiteral("No source folders yet. \"Add folder\" maps a folder, for "
                                       "example a scanner share, onto an upload folder."),
                        this);
    empty_->setObjectName(QStringLiteral("empty_mappings"));
    empty_->setAlignment(Qt::AlignCenter);
    empty_->setWordWrap(true);
    empty_->setProperty("tone", "muted");
    empty_->setStyleSheet(QStringLiteral("#empty_mappings { background: %1; padding: 24px; }")
                              .arg(QString::fromLatin1(dialog_colour::FIELD)));
    // Has the same stretch as the list. refresh() shows exactly one of the two, and a hidden
    // widget takes no room, so the visible one fills the area.
    content->addWidget(empty_, 1);
    body->addLayout(content, 1);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(22, 18, 22, 18);
    footer->setSpacing(8);
    add_ = new QPushButton(QStringLiteral("Add folder"), this);
    remove_ = new QPushButton(QStringLiteral("Remove mapping"), this);
    update_ = new QPushButton(QStringLiteral("Update folders"), this);
    ok_ = new QPushButton(QStringLiteral("OK"), this);
    // Buttons in a QDialog are auto-default unless told otherwise. OK is left out of this loop, so
    // Enter goes to it and not to adding or removing.
    for (QPushButton* button : {add_, remove_, update_}) {
        button->setAutoDefault(false);
        footer->addWidget(button);
    }
    footer->addStretch(1);
    footer->addWidget(ok_);
    body->addLayout(footer);

    connect(add_, &QPushButton::clicked, this, &ClientFoldersDialog::add_folder);
    connect(remove_, &QPushButton::clicked, this, &ClientFoldersDialog::remove_mapping);
    // The callback may be empty, and calling an empty std::function throws.
    connect(update_, &QPushButton::clicked, this, [this] {
        if (update_folders_) {
            update_folders_();
        }
    });
    connect(ok_, &QPushButton::clicked, this, &QDialog::accept);
    connect(list_, &QListWidget::itemSelectionChanged, this,
            [this] { remove_->setEnabled(!list_->selectedItems().isEmpty()); });
    // Comes last because refresh() uses the list, the empty text and the remove button, and sets
    // their first state.
    refresh();
}

void ClientFoldersDialog::refresh() {
    list_->clear();
    try {
        shown_ = core::AccountRegistry().folder_mappings(client_.id);
    } catch (const std::exception& e) {
        // A throw leaves the earlier mappings in shown_ although the list is already empty.
        // Clearing them before the box opens keeps rows and shown_ in step.
        shown_.clear();
        showerror(TITLE, QString::fromUtf8(e.what()), this);
    }
    for (const auto& mapping : shown_) {
        list_->addItem(mapping_line(mapping));
    }
    remove_->setEnabled(false);
    list_->setVisible(!shown_.empty());
    empty_->setVisible(shown_.empty());
}

void ClientFoldersDialog::add_folder() {
    // The last argument asks for an existing folder only, so the toolkit's chooser refuses a typed
    // name that does not exist yet.
    const QString source = choose_(this, QStringLiteral("Choose the source folder"),
                                   QString::fromStdString(own_base_dir(client_.id)), true);
    if (source.isEmpty()) {
        return;
    }
    UploadFolderPicker picker(client_.id, source.toStdString(), legacy_root_, this);
    if (picker.exec() == QDialog::Accepted) {
        refresh();
    }
}

void ClientFoldersDialog::remove_mapping() {
    const int row = list_->currentRow();
    // currentRow() is -1 without a current item, so the row is tested before currentItem() is
    // dereferenced. With three mappings, rows 0 to 2 pass. A row can be current without being
    // selected, hence the last test.
    if (row < 0 || row >= static_cast<int>(shown_.size()) || !list_->currentItem()->isSelected()) {
        return;
    }
    try {
        // Removes by the mapping's id, not by its row. If this throws, the list and its selection
        // stay as they were.
        core::AccountRegistry().remove_folder(client_.id, shown_[row].id);
    } catch (const std::exception& e) {
        showerror(TITLE, QString::fromUtf8(e.what()), this);
        return;
    }
    refresh();
}

}  // namespace tarvel::manager
