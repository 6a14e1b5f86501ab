#pragma once
// The Windows accounts that client services run under: the client's own account (blank
// for the general one) and the general account of every client without one. The
// checks against the system, the stored form of the password and the services' new
// identity belong to the service identity; these dialogs only pass what was typed.
#include <QDialog>
#include <QString>

#include <functional>
#include <string>

#include "core/clients/service_control.hpp"

class QLineEdit;
class QPushButton;

namespace tarvel::manager {

// The window's flash line: a text for some seconds.
using Flash = std::function<void(const QString& text, int seconds)>;

class ClientServiceAccountDialog : public QDialog {
  public:
    // current_account: the account the service manager has for the client's service.
    ClientServiceAccountDialog(std::string client, const std::string& current_account,
                               core::ServiceControl control, Flash flash,
                               QWidget* parent = nullptr);

    QLineEdit* account_field() const { return account_; }
    QLineEdit* password_field() const { return password_; }
    QPushButton* save_button() const { return save_; }

  private:
    void save();

    std::string client_;
    core::ServiceControl control_;
    Flash flash_;
    QLineEdit* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* save_ = nullptr;
};

class GeneralServiceAccountDialog : public QDialog {
  public:
    // saved runs after a save, so that the window shows the change.
    GeneralServiceAccountDialog(core::ServiceControl control, Flash flash,
                                std::function<void()> saved, QWidget* parent = nullptr);

    QLineEdit* account_field() const { return account_; }
    QLineEdit* password_field() const { return password_; }
    QPushButton* save_button() const { return save_; }

  private:
    void save();

    core::ServiceControl control_;
    Flash flash_;
    std::function<void()> saved_;
    QLineEdit* account_ = nullptr;
    QLineEdit* password_ = nullptr;
    QPushButton* save_ = nullptr;
};

// Opens the client dialog, not modal, once the client's service is stopped: a service
// that is not installed is registered first (through the control's program).
// Otherwise a box says why and nothing opens (nullptr). The dialog deletes itself when
// closed.
ClientServiceAccountDialog* open_client_service_account(const std::string& client,
                                                        const core::ServiceControl& control,
                                                        Flash flash, QWidget* parent);

}  // namespace tarvel::manager
