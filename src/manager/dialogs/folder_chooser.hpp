#pragma once
// The platform's folder chooser, behind a function so that a dialog can be driven
// without it.
#include <QFileDialog>
#include <QString>

#include <functional>

class QWidget;

namespace tarvel::manager {

// The chosen folder, or an empty text when the chooser was cancelled. The chooser opens
// in the start folder (the home folder when it is empty or absent). With existing_only
// off, a folder that does not exist yet may be named.
using FolderChooser = std::function<QString(QWidget* parent, const QString& title,
                                            const QString& start, bool existing_only)>;

// Shows folders only and takes an existing one as it is; with existing_only off, a name
// typed for a folder that does not exist is taken as well.
class FolderDialog : public QFileDialog {
  public:
    FolderDialog(QWidget* parent, const QString& title, const QString& start, bool existing_only);

    void accept() override;

  private:
    bool existing_only_;
};

QString choose_folder(QWidget* parent, const QString& title, const QString& start,
                      bool existing_only);

}  // namespace tarvel::manager
