#include "manager/dialogs/portal_folder_chooser.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QEventLoop>
#include <QFile>
#include <QUrl>
#include <QUuid>
#include <QVariantMap>

#include "common/log.hpp"

namespace tarvel::manager {

namespace {

constexpr const char* REQUEST_INTERFACE = "org.freedesktop.portal.Request";

// Receives the portal's Response signal for one request and ends the wait.
class ResponseWaiter : public QObject {
    Q_OBJECT

  public Q_SLOTS:
    void response(uint answer, const QVariantMap& results) {
        answered = true;
        code = answer;
        const QStringList uris = results.value(QStringLiteral("uris")).toStringList();
        if (!uris.isEmpty()) {
            chosen = QUrl(uris.constFirst()).toLocalFile();
        }
        loop.quit();
    }

  public:
    QEventLoop loop;
    bool answered = false;
    uint code = 2;
    QString chosen;
};

// The path the portal gives the request of this connection and token.
QString request_path(const QDBusConnection& bus, const QString& token) {
    QString sender = bus.baseService().mid(1);
    sender.replace(QLatin1Char('.'), QLatin1Char('_'));
    return QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
}

}  // namespace

std::optional<QString> choose_folder_through_portal(const QDBusConnection& bus,
                                                    const QString& title, const QString& start) {
    const QString service = QString::fromLatin1(PORTAL_SERVICE);
    if (!bus.isConnected() || bus.interface() == nullptr ||
        !bus.interface()->isServiceRegistered(service).value()) {
        return std::nullopt;
    }
    const QString token = QStringLiteral("tarvel_") + QUuid::createUuid().toString(QUuid::Id128);
    const QString path = request_path(bus, token);
    ResponseWaiter waiter;
    QDBusConnection listener = bus;
    // The answer comes as a signal on the request's path; it is listened for before the
    // request is made, so that a quick answer is not missed.
    if (!listener.connect(service, path, QString::fromLatin1(REQUEST_INTERFACE),
                          QStringLiteral("Response"), &waiter, SLOT(response(uint, QVariantMap)))) {
        return std::nullopt;
    }
    QVariantMap options{{QStringLiteral("handle_token"), token},
                        {QStringLiteral("directory"), true},
                        {QStringLiteral("modal"), true}};
    if (!start.isEmpty()) {
        options.insert(QStringLiteral("current_folder"), QFile::encodeName(start) + '\0');
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, QString::fromLatin1(PORTAL_PATH),
        QStringLiteral("org.freedesktop.portal.FileChooser"), QStringLiteral("OpenFile"));
    call << QString() << title << options;
    // The window keeps painting while the portal takes the request.
    const QDBusReply<QDBusObjectPath> reply = bus.call(call, QDBus::BlockWithGui);
    if (!reply.isValid()) {
        log::warning("The desktop's folder chooser refused: {}",
                     reply.error().message().toStdString());
        return std::nullopt;
    }
    if (!waiter.answered) {
        waiter.loop.exec();
    }
    // 0: chosen, 1: cancelled, 2: ended another way.
    if (waiter.code == 0) {
        return waiter.chosen;
    }
    return waiter.code == 1 ? std::optional<QString>(QString()) : std::nullopt;
}

}  // namespace tarvel::manager

#include "portal_folder_chooser.moc"
