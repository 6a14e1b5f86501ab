#include "manager/dialogs/folder_chooser.hpp"

#include <QDir>
#include <QFileInfo>

#include "manager/dialogs/portal_folder_chooser.hpp"

namespace tarvel::manager {

FolderDialog::FolderDialog(QWidget* parent, const QString& title, const QString& start,
                           bool existing_only)
    : QFileDialog(parent, title), existing_only_(existing_only) {
    setFileMode(QFileDialog::Directory);
    setOption(QFileDialog::ShowDirsOnly);
    setDirectory(!start.isEmpty() && QFileInfo(start).isDir() ? start : QDir::homePath());
}

void FolderDialog::accept() {
    const QStringList chosen = selectedFiles();
    // The toolkit's own check refuses a folder that does not exist yet.
    if (!existing_only_ && chosen.size() == 1 && !QFileInfo::exists(chosen.constFirst())) {
        QDialog::accept();
        return;
    }
    QFileDialog::accept();
}

QString choose_folder(QWidget* parent, const QString& title, const QString& start,
                      bool existing_only) {
    // The desktop's own chooser where a portal runs; it makes new folders itself.
    if (const auto chosen =
            choose_folder_through_portal(QDBusConnection::sessionBus(), title, start)) {
        return *chosen;
    }
    FolderDialog chooser(parent, title, start, existing_only);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) {
        return {};
    }
    return chooser.selectedFiles().constFirst();
}

}  // namespace tarvel::manager
