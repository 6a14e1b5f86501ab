/*
 * Sends one desktop notification over the given bus and reports whether it could be handed over.
 */
#include "manager/desktop_notifications.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QStringList>
#include <QVariantMap>

namespace tarvel::manager {

bool notify_desktop(const QDBusConnection& bus, const QString& title, const QString& body) {
    const QString service = QString::fromLatin1(NOTIFICATIONS_SERVICE);
    // The order matters: interface() is checked for null before it is asked about the service.
    if (!bus.isConnected() || bus.interface() == nullptr ||
        !bus.interface()->isServiceRegistered(service).value()) {
        return false;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        service, QString::fromLatin1(NOTIFICATIONS_PATH), service, QStringLiteral("Notify"));
    // The desktop entry names the application and its icon for the notification.
    const QVariantMap hints{
        {QStringLiteral("desktop-entry"), QStringLiteral("brovik-tarvel-manager")}};
    // The arguments follow the order of the Notify signature. The 0 asks for a new notification
    // instead of replacing one, and -1 leaves the display time to the desktop.
    call << QStringLiteral("Tarvel Server") << 0U << QStringLiteral("brovik-tarvel-manager")
         << title << body << QStringList() << hints << -1;
    return bus.send(call);
}

}  // namespace tarvel::manager
