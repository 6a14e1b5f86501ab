/*
 * Starts a private dbus-daemon in a temporary folder and puts two virtual objects on it, each over
 * a named connection of its own. The constructor sets the address only once the daemon's socket
 * file exists, and sender(), serve() and serve_portal() connect through that address, so they need
 * a bus that is available. A call arrives in handleMessage, which records what was asked before it
 * replies, and received() and portal_requests() hand out those records. Connection names end in
 * the address, which keeps two buses in one process apart.
 */
#include "support/notification_bus.hpp"

#include <unistd.h>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>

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
        // False tells Qt that the call was not handled. The size check also keeps the fixed
        // indexes below in range.
        if (message.member() != QStringLiteral("Notify") || message.arguments().size() != 8) {
            return false;
        }
        received.emplace_back(message.arguments().at(3).toString().toStdString(),
                              message.arguments().at(4).toString().toStdString());
        // The U matters: Notify returns an unsigned number, and a plain 1 would be sent as a
        // signed one. Every notification gets number 1.
        connection.send(message.createReply(QVariant::fromValue(1U)));
        return true;
    }

    QDBusConnection bus_;
    std::vector<std::pair<std::string, std::string>> received;
};

// Answers OpenFile with a request path, then the Response signal on that path.
class NotificationBus::Portal : public QDBusVirtualObject {
  public:
    explicit Portal(std::string folder) : folder_(std::move(folder)) {}

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        if (message.member() != QStringLiteral("OpenFile") || message.arguments().size() != 3) {
            return false;
        }
        // The options are a nested D-Bus map, which arrives still marshalled, so a plain toMap()
        // would not unpack it.
        const QVariantMap options = qdbus_cast<QVariantMap>(message.arguments().at(2));
        QByteArray folder = options.value(QStringLiteral("current_folder")).toByteArray();
        // The portal passes paths as bytes with a closing null. One such byte is dropped, so that
        // "/srv/start" compares equal as a string.
        folder.chop(folder.endsWith('\0') ? 1 : 0);
        requests.push_back({message.arguments().at(1).toString().toStdString(),
                            options.value(QStringLiteral("directory")).toBool(),
                            folder.toStdString()});
        // Builds the request path the portal interface prescribes, which a caller can work out
        // before it calls: sender ":1.42" with token "t" gives ".../request/1_42/t".
        QString sender = message.service().mid(1);
        sender.replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString path =
            QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2")
                .arg(sender, options.value(QStringLiteral("handle_token")).toString());
        connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(path))));
        QDBusMessage response = QDBusMessage::createSignal(
            path, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        QVariantMap results;
        if (!folder_.empty()) {
            results.insert(
                QStringLiteral("uris"),
                QStringList{QUrl::fromLocalFile(QString::fromStdString(folder_)).toString()});
        }
        // Response code 0 means chosen and 1 means cancelled; only a chosen folder comes with
        // "uris".
        response << (folder_.empty() ? 1U : 0U) << results;
        connection.send(response);
        return true;
    }

    std::vector<PortalRequest> requests;

  private:
    std::string folder_;
};

NotificationBus::NotificationBus() {
    const fs::path socket = dir_ / "bus";
    const std::string listen = "unix:path=" + socket.string();
    // --nofork keeps the daemon in this child instead of a detached process. execlp returns only
    // on failure, so 127 is reached only when the program cannot be run.
    daemon_ = std::make_unique<ChildProcess>([listen] {
        ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                 ("--address=" + listen).c_str(), static_cast<char*>(nullptr));
        return 127;
    });
    // On a timeout address_ stays empty, which is what available() tests.
    if (!wait_until([&] { return fs::exists(socket); })) {
        failure_ = "dbus-daemon did not start (is it installed?)";
        return;
    }
    address_ = QString::fromStdString(listen);
}

NotificationBus::~NotificationBus() {
    // Runs before the members are destroyed, so the names are released while the service objects
    // still exist. A name that was never connected is ignored.
    for (const char* name : {"tarvel-test-service", "tarvel-test-sender", "tarvel-test-portal"}) {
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
    // The object is registered before the service name, so a caller that sees the name also finds
    // the object.
    bus.registerVirtualObject(QString::fromLatin1(manager::NOTIFICATIONS_PATH), service_.get());
    bus.registerService(QString::fromLatin1(manager::NOTIFICATIONS_SERVICE));
}

void NotificationBus::serve_portal(const std::string& folder) {
    QDBusConnection bus =
        QDBusConnection::connectToBus(address_, QStringLiteral("tarvel-test-portal") + address_);
    portal_ = std::make_unique<Portal>(folder);
    bus.registerVirtualObject(QStringLiteral("/org/freedesktop/portal/desktop"), portal_.get());
    bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop"));
}

const std::vector<NotificationBus::PortalRequest>& NotificationBus::portal_requests() const {
    // Gives callers a valid reference to an empty list before serve_portal() has run.
    static const std::vector<PortalRequest> none;
    return portal_ ? portal_->requests : none;
}

const std::vector<std::pair<std::string, std::string>>& NotificationBus::received() const {
    static const std::vector<std::pair<std::string, std::string>> none;
    return service_ ? service_->received : none;
}

}  // namespace tarvel::test
