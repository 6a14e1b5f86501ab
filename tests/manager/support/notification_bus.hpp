#pragma once
// A private session bus (a real dbus-daemon) with desktop services of the test's own on
// it: a notification service that keeps every notification it receives, and a file
// chooser portal that answers every request with one folder.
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
    // Registers the portal; every OpenFile request is answered with the folder, or as
    // cancelled when it is empty.
    void serve_portal(const std::string& folder);
    // (title, "directory", "current_folder") of every OpenFile request so far.
    struct PortalRequest {
        std::string title;
        bool directory = false;
        std::string current_folder;
    };
    const std::vector<PortalRequest>& portal_requests() const;

  private:
    class Service;
    class Portal;
    TempDir dir_;
    std::unique_ptr<ChildProcess> daemon_;
    QString address_;
    std::string failure_;
    std::unique_ptr<Service> service_;
    std::unique_ptr<Portal> portal_;
};

}  // namespace tarvel::test
