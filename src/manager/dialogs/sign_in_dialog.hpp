#pragma once
// The sign-in dialog of one client, a process of its own: the e-mail address, then the
// wait for the confirmation link while the exchange with the backend runs on a worker
// thread, so the window stays responsive and can be cancelled at any time.
#include <QDialog>
#include <QString>

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tarvel::manager {

class SignInDialog : public QDialog {
  public:
    // For the current client.
    explicit SignInDialog(QWidget* parent = nullptr);
    ~SignInDialog() override;

    bool signed_in() const { return signed_in_; }
    QLineEdit* email_field() const { return email_; }
    QPushButton* ok_button() const { return ok_; }
    QPushButton* cancel_button() const { return cancel_; }
    QLabel* status_label() const { return status_; }

  private:
    void start();
    void finish(bool signed_in, const QString& text);
    void run(std::stop_token stop, const std::string& email);
    bool pause(const std::stop_token& stop, std::chrono::seconds wait);
    void cancel_wait();

    QLineEdit* email_ = nullptr;
    QLabel* status_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    bool signed_in_ = false;

    std::mutex mutex_;
    std::condition_variable_any wake_;
    // Last member: stopped and joined before anything it uses goes.
    std::jthread worker_;
};

// The --auth-mode role with a display: the dialog for the current client. 0 once
// signed in, 1 when the dialog was closed without.
int run_sign_in_dialog();

}  // namespace tarvel::manager
