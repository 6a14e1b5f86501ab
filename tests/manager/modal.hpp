#pragma once
// Acting on a modal dialog from inside its own event loop.
#include <QApplication>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace tarvel::test {

// Runs the action on the modal dialog as soon as one is open, on the UI thread.
inline void when_modal(std::function<void(QWidget&)> action) {
    QTimer::singleShot(0, [action = std::move(action)] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            action(*modal);
        } else {
            when_modal(action);
        }
    });
}

// The text of a message box: its labels but the heading.
inline QString message_of(QWidget& box) {
    QString text;
    for (QLabel* label : box.findChildren<QLabel*>()) {
        if (label->property("heading").toString().isEmpty()) {
            text += label->text();
        }
    }
    return text;
}

}  // namespace tarvel::test
