#pragma once
// The desktop's own notifications: org.freedesktop.Notifications on the session bus,
// the service that desktops and notification daemons provide.
#include <QDBusConnection>
#include <QString>

namespace tarvel::manager {

inline constexpr const char* NOTIFICATIONS_SERVICE = "org.freedesktop.Notifications";
inline constexpr const char* NOTIFICATIONS_PATH = "/org/freedesktop/Notifications";

// Hands the notification to the service on the bus without waiting for its answer.
// False when no notification service runs there, so the caller shows it another way.
bool notify_desktop(const QDBusConnection& bus, const QString& title, const QString& body);

}  // namespace tarvel::manager
