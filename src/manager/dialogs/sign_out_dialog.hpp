#pragma once
// The sign-out dialog of one client, a process of its own: asks once, then ends the
// session on a worker thread and empties the stored token.
#include <QDialog>
#include <QString>

#include <thread>

class QLabel;
class QPushButton;

namespace tarvel::manager {

class SignOutDialog : public QDialog {
  public:
    // For the current client.
    explicit SignOutDialog(QWidget* parent = nullptr);

    bool signed_out() const { return signed_out_; }
    QPushButton* yes_button() const { return yes_; }
    QPushButton* cancel_button() const { return cancel_; }
    QLabel* status_label() const { return status_; }

  private:
    void start();
    void finish(bool signed_out, const QString& text);

    QLabel* status_ = nullptr;
    QPushButton* yes_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool signed_out_ = false;
    bool done_ = false;
    // Last member: joined before anything it uses goes.
    std::jthread worker_;
};

// The --signout-mode role with a display: the dialog for the current client. 0 once
// signed out, 1 when the dialog was closed without.
int run_sign_out_dialog();

}  // namespace tarvel::manager
