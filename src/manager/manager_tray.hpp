#pragma once
// The Server Manager's icon in the notification area: its image and tooltip mirror the
// selected client, its menu offers the quick actions, and it announces changes of
// state between two refreshes.
#include <QDBusConnection>
#include <QIcon>
#include <QObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/config.hpp"
#include "manager/dashboard_view.hpp"

class QAction;
class QMenu;
class QSystemTrayIcon;

namespace tarvel::manager {

inline constexpr int TOOLTIP_MAX = 127;

// "uploading", "ok" or "attention".
std::string tray_image_key(const TraySummary& summary);
std::string tray_tooltip(const TraySummary& summary, const core::TranslateFn& translate);
// The notifications for the change from the previous record to the new one.
std::vector<std::string> tray_transitions(const TraySummary& previous, const TraySummary& next,
                                          const core::TranslateFn& translate);

struct TrayActions {
    std::function<void()> show_window;
    std::function<void()> start_upload;
    std::function<void()> sign_in_or_out;
    std::function<void()> open_upload_folder;
    std::function<void()> quit;
};

class ManagerTray : public QObject {
  public:
    // Loads the images (a missing one becomes a grey square, with a warning) and
    // builds the icon and its menu; the actions run on the UI thread. Notifications go
    // to the notification service of the bus where one runs.
    ManagerTray(core::TranslateFn translate, TrayActions actions, QObject* parent = nullptr,
                QDBusConnection bus = QDBusConnection::sessionBus());
    ~ManagerTray() override;

    void show();
    void hide();
    void notify(const std::string& message);
    // After every refresh.
    void update(const TraySummary& summary);
    // Empties the record and forgets the previous one, when the selected client changes:
    // another client's state is no change of this one's.
    void clear_summary();

    QMenu* menu() const { return menu_; }
    const std::string& image_key() const { return image_key_; }
    QString tooltip() const;

  private:
    void refresh_menu();

    core::TranslateFn translate_;
    TrayActions actions_;
    QDBusConnection bus_;
    std::map<std::string, QIcon> images_;
    std::string image_key_ = "ok";
    std::optional<TraySummary> summary_;
    std::optional<TraySummary> previous_;
    QMenu* menu_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr;
    QAction* status_ = nullptr;
    QAction* open_ = nullptr;
    QAction* upload_ = nullptr;
    QAction* sign_ = nullptr;
    QAction* folder_ = nullptr;
    QAction* exit_ = nullptr;
};

}  // namespace tarvel::manager
