#pragma once
// What the sign-in and sign-out dialogs share: the footer whose main button starts the
// exchange and, once it is done, closes the dialog; the status line in its tone; and
// the dialog process around them.
#include <QString>

#include <functional>

class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tarvel::manager {

struct SignFooter {
    QPushButton* cancel = nullptr;
    QPushButton* main = nullptr;
};

// "Annuleren / Cancel" and the main button at the right of the body's last row. The
// main button calls start until done says the exchange is over, then accepts.
SignFooter add_sign_footer(QDialog& dialog, QVBoxLayout* body, const QString& main_text,
                           std::function<bool()> done, std::function<void()> start);

// The status line's text in the theme's tone ("muted", "ok", "error").
void show_status(QLabel* status, const QString& text, const char* tone);

// The dialog role of the current client's dialog process: logs to the client's log,
// makes the application and runs the dialog. 0 when it succeeded, else 1.
int run_sign_dialog(const std::function<bool()>& run_dialog);

}  // namespace tarvel::manager
