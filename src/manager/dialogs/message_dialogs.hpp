#pragma once
// The themed message boxes that stand in for the toolkit's standard ones: the frame of
// every dialog, the message, and "OK" alone or "Ja / Yes" with "Annuleren / Cancel".
#include <QDialog>
#include <QString>

#include <exception>
#include <functional>

class QPushButton;

namespace tarvel::manager {

class MessageDialog : public QDialog {
  public:
    // Without a parent the box opens over the application's main window.
    MessageDialog(const QString& title, const QString& message, bool confirm,
                  QWidget* parent = nullptr);

    QPushButton* accept_button() const { return accept_; }
    QPushButton* cancel_button() const { return cancel_; }

  private:
    QPushButton* accept_ = nullptr;
    QPushButton* cancel_ = nullptr;
};

// The window that boxes without a parent open over; none by default.
void set_main_window(QWidget* window);
QWidget* main_window();

// Modal; true when "OK" or "Ja / Yes" was used, false for every other way out.
bool showinfo(const QString& title, const QString& message, QWidget* parent = nullptr);
bool showerror(const QString& title, const QString& message, QWidget* parent = nullptr);
bool askyesno(const QString& title, const QString& message, QWidget* parent = nullptr);

// What failed, why, and for a settings file that cannot be read what to do about it.
QString failure_text(const QString& what, const std::exception& error);
// Runs the action; an exception it throws ends in an error box over the parent with
// the failure's text, never in the toolkit's event loop.
void guarded(QWidget* parent, const QString& what, const std::function<void()>& action);

}  // namespace tarvel::manager
