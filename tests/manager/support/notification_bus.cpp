#include "support/notification_bus.hpp"

#include <unistd.h>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QUuid>

#include <filesystem>

#include "manager/desktop_notifications.hpp"

namespace tarvel::test {

namespace fs = std::filesystem;

// Answers Notify with a notification number and keeps its title and body.
class NotificationBus::Service : public QDBusVirtualObject {
  public:
    explicit Service(QDBusConnection bus) : bus_(std::move(bus)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("Notify") || message.arguments().size() != 8) {
            return false;
        }
        received.emplace_back(message.arguments().at(3).toString().toStdString(),
                              message.arguments().at(4).toString().toStdString());
        connection.send(message.createReply(QVariant::fromValue(1U)));
        return true;
    }

    QDBusConnection bus_;
    std::vector<std::pair<std::string, std::string>> received;
};

NotificationBus::NotificationBus() {
    const fs::path socket = dir_ / "bus";
    const std::string listen = "unix:path=" + socket.string();
    daemon_ = std::make_unique<ChildProcess>([listen] {
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                 ("--address=" + listen).c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    if (!wait_until([&] { return fs::exists(socket); })) {
        failure_ = "dbus-daemon did not start (is it installed?)";
        return;
    }
    address_ = QString::fromStdString(listen);
}

NotificationBus::~NotificationBus() {
    for (const char* name : {"tarvel-test-service", "tarvel-test-sender"}) {
        QDBusConnection::disconnectFromBus(QString::fromLatin1(name) + address_);
    }
}

QDBusConnection NotificationBus::sender() const {
    return QDBusConnection::connectToBus(address_, QStringLiteral("tarvel-test-sender") + address_);
}

void NotificationBus::serve() {
    QDBusConnection bus =
        QDBusConnection::connectToBus(address_, QStringLiteral("tarvel-test-service") + address_);
    service_ = std::make_unique<Service>(bus);
    bus.registerVirtualObject(QString::fromLatin1(manager::NOTIFICATIONS_PATH), service_.get());
    bus.registerService(QString::fromLatin1(manager::NOTIFICATIONS_SERVICE));
}

const std::vector<std::pair<std::string, std::string>>& NotificationBus::received() const {
    static const std::vector<std::pair<std::string, std::string>> none;
    return service_ ? service_->received : none;
}

}  // namespace tarvel::test
