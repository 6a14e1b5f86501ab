#pragma once
// A private session bus (a real dbus-daemon) with a desktop notification service of
// the test's own on it, which keeps every notification it receives.
#include <QDBusConnection>
#include <QString>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {

class NotificationBus {
  public:
    // Starts the daemon; available() is false (with the reason) where it cannot run.
    NotificationBus();
    ~NotificationBus();

    bool available() const { return !address_.isEmpty(); }
    const std::string& failure() const { return failure_; }
    // A connection of a sender, which the code under test uses.
    QDBusConnection sender() const;
    // Registers the notification service on the bus.
    void serve();
    // (title, body) of every notification received so far.
    const std::vector<std::pair<std::string, std::string>>& received() const;

  private:
    class Service;
    TempDir dir_;
    std::unique_ptr<ChildProcess> daemon_;
    QString address_;
    std::string failure_;
    std::unique_ptr<Service> service_;
};

}  // namespace tarvel::test
