#include "manager/dialogs/folder_chooser.hpp"

#include <QFileDialog>

namespace tarvel::manager {

QString choose_folder(QWidget* parent, const QString& title, bool existing_only) {
    QFileDialog chooser(parent, title);
    chooser.setOption(QFileDialog::ShowDirsOnly);
    // A directory chooser only takes folders that exist; a new one is typed as a name.
    chooser.setFileMode(existing_only ? QFileDialog::Directory : QFileDialog::AnyFile);
    if (chooser.exec() != QDialog::Accepted || chooser.selectedFiles().isEmpty()) {
        return {};
    }
    return chooser.selectedFiles().constFirst();
}

}  // namespace tarvel::manager
