/*
 * Turns on word wrap, then recomputes the minimum height after each resize.
 */
#include "manager/dialogs/wrapped_label.hpp"

#include <QResizeEvent>

namespace tarvel::manager {

WrappedLabel::WrappedLabel(const QString& text, QWidget* parent) : QLabel(text, parent) {
    setWordWrap(true);
}

void WrappedLabel::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    const int needed = heightForWidth(event->size().width());
    // Setting only a changed height lets the layout pass it triggers settle.
    if (needed > 0 && needed != minimumHeight()) {
        setMinimumHeight(needed);
    }
}

}  // namespace tarvel::manager
