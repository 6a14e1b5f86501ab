#pragma once
// The platform's folder chooser, behind a function so that a dialog can be driven
// without it.
#include <QString>

#include <functional>

class QWidget;

namespace tarvel::manager {

// The chosen folder, or an empty text when the chooser was cancelled. With
// existing_only off, a folder that does not exist yet may be named.
using FolderChooser =
    std::function<QString(QWidget* parent, const QString& title, bool existing_only)>;

QString choose_folder(QWidget* parent, const QString& title, bool existing_only);

}  // namespace tarvel::manager
