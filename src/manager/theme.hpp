#pragma once
// The look of the Server Manager: the colours of the main window and of the dialogs,
// the font, and the one style sheet and palette built from them.
#include <QColor>
#include <QFont>
#include <QString>

#include "manager/colours.hpp"

class QApplication;
class QWidget;

namespace tarvel::manager {

// The first installed of "Segoe UI", "Noto Sans" and "DejaVu Sans".
QString font_family();
QFont ui_font(int point_size, bool bold = false);

// The application's style sheet: the main window's rules below the object name
// "ServerManager", the dialogs' below every QDialog.
QString style_sheet();
// Font, palette and style sheet for the whole application.
void apply_theme(QApplication& app);

// Buttons whose text (lower-cased) begins with a main action's word take the accent.
bool is_primary_text(const QString& text);
// Marks the window's buttons as primary by their texts and polishes it again, so that
// controls added after the window was built take the look as well.
void theme(QWidget& window);

}  // namespace tarvel::manager
