#pragma once
// The desktop's own folder chooser through the XDG desktop portal
// (org.freedesktop.portal.FileChooser on the session bus), where a portal runs.
#include <QDBusConnection>
#include <QString>

#include <optional>

namespace tarvel::manager {

inline constexpr const char* PORTAL_SERVICE = "org.freedesktop.portal.Desktop";
inline constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";

// The chosen folder, or an empty text when the person cancelled; none when no portal
// runs on the bus or it refused the request, so that the caller shows its own chooser.
std::optional<QString> choose_folder_through_portal(const QDBusConnection& bus,
                                                    const QString& title, const QString& start);

}  // namespace tarvel::manager
