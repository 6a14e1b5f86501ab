#include "manager/dialogs/folder_chooser.hpp"

#include <QDir>
#include <QFileInfo>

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
    FolderDialog chooser(parent, title, start, existing_only);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) {
        return {};
    }
    return chooser.selectedFiles().constFirst();
}

}  // namespace tarvel::manager
