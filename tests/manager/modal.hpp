#pragma once
// Acting on a modal dialog from inside its own event loop.
#include <QApplication>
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

}  // namespace tarvel::test
