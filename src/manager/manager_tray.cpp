/*
 * Shows the selected client's state as a tray icon and turns differences between two states into
 * notifications. The free functions derive the image key, the tooltip and the messages from
 * summaries alone; ManagerTray applies the results to the icon and the menu. update is the main
 * path: it refreshes the display, compares the new summary with previous_, and stores the new one
 * last. Menu clicks go straight to the callbacks in TrayActions.
 */
#include "manager/manager_tray.hpp"

#include <fmt/format.h>

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>

#include "common/log.hpp"
#include "core/runtime/utils.hpp"
#include "manager/desktop_notifications.hpp"

namespace tarvel::manager {

namespace {

constexpr int IMAGE_SIZE = 64;

QIcon load_image(const char* file) {
    const auto path = core::Utils::get_icon_image_path(file);
    QImage image(QString::fromStdString(path.string()));
    if (image.isNull()) {
        log::warning("Tray icon {} missing: cannot load {}", file, path.string());
        image = QImage(IMAGE_SIZE, IMAGE_SIZE, QImage::Format_RGBA8888);
        image.fill(QColor(128, 128, 128));
    }
    // The aspect ratio is ignored, so an image that is not square is stretched to 64 by 64.
    return QIcon(QPixmap::fromImage(
        image.convertToFormat(QImage::Format_RGBA8888)
            .scaled(IMAGE_SIZE, IMAGE_SIZE, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// "{}" placeholders filled in order.
std::string fill(std::string text, std::initializer_list<std::int64_t> values) {
    // With the values 3 and 1, "{} file(s) uploaded, {} failed." becomes "3 file(s) uploaded, 1
    // failed." A number contains no placeholder, so each search finds the next one; values beyond
    // the last placeholder are dropped.
    for (const auto value : values) {
        const auto at = text.find("{}");
        if (at == std::string::npos) {
            break;
        }
        text.replace(at, 2, std::to_string(value));
    }
    return text;
}

}  // namespace

// An upload in progress wins over the three flags. Otherwise one false flag is enough for
// "attention": a healthy, signed-in client that is not reachable gets it.
std::string tray_image_key(const TraySummary& summary) {
    if (summary.state == core::EngineState::Uploading) {
        return "uploading";
    }
    return summary.healthy && summary.signed_in && summary.reachable ? "ok" : "attention";
}

std::string tray_tooltip(const TraySummary& summary, const core::TranslateFn& translate) {
    std::string tip = "Tarvel Server\n" + summary.label;
    if (summary.next_upload) {
        tip += "\n" + translate("srv_next_upload", "Next upload") + ": " + *summary.next_upload;
    }
    // Cut by characters, not bytes, so a text is never cut inside a character.
    const QString text = q(tip);
    return text.left(TOOLTIP_MAX).toStdString();
}

// Compares two records without keeping state of its own. The three checks are independent, so one
// refresh can yield several messages, in this order.
std::vector<std::string> tray_transitions(const TraySummary& previous, const TraySummary& next,
                                          const core::TranslateFn& translate) {
    std::vector<std::string> messages;
    // Needs the direct step from Running to Stopped. Running, then Unknown, then Stopped over
    // three refreshes announces nothing.
    if (previous.svc_state == core::ServiceState::Running &&
        next.svc_state == core::ServiceState::Stopped) {
        messages.push_back(
            translate("srv_notify_service_stopped",
                      "The Brovik Tarvel service stopped. Files are not being uploaded."));
    }
    if (previous.signed_in && !next.signed_in) {
        messages.push_back(translate("srv_notify_signin_required",
                                     "Sign-in required. Uploads are paused until you sign in."));
    }
    // The finish time identifies a cycle: the same time in both records means it was announced
    // before. A record without a cycle gives nullopt, so the first cycle after it counts as new.
    const auto finished = [](const TraySummary& summary) {
        return summary.last_cycle ? std::optional(summary.last_cycle->finished_at) : std::nullopt;
    };
    if (next.last_cycle && finished(next) != finished(previous)) {
        const auto success = next.last_cycle->success;
        const auto failed = next.last_cycle->failed;
        // A failure selects the partial message even with no success, as in "0 file(s) uploaded, 2
        // failed." A cycle with neither stays silent.
        if (failed > 0) {
            messages.push_back(
                fill(translate("upload_partial_message", "{} file(s) uploaded, {} failed."),
                     {success, failed}));
        } else if (success > 0) {
            messages.push_back(
                fill(translate("upload_complete_message", "Successfully uploaded {} files."),
                     {success}));
        }
    }
    return messages;
}

ManagerTray::ManagerTray(core::TranslateFn translate, TrayActions actions, QObject* parent,
                         QDBusConnection bus)
    : QObject(parent),
      translate_(std::move(translate)),
      actions_(std::move(actions)),
      bus_(std::move(bus)) {
    // The keys must match the results of tray_image_key, since update looks the image up by that
    // result.
    images_["ok"] = load_image("icon_idle.png");
    images_["uploading"] = load_image("icon_uploading.png");
    images_["attention"] = load_image("icon_install.png");

    // A QMenu takes only a widget as parent and this object is none, so the destructor deletes it.
    menu_ = new QMenu;
    status_ = menu_->addAction(QStringLiteral("Tarvel Server"));
    status_->setEnabled(false);
    menu_->addSeparator();
    open_ = menu_->addAction(q(translate_("srv_open_manager", "Open Server Manager")));
    upload_ = menu_->addAction(q(translate_("start_upload_menu", "Start Upload")));
    sign_ = menu_->addAction(q(translate_("sign_in", "Sign In")));
    folder_ = menu_->addAction(q(translate_("open_upload_location", "Open Upload Location")));
    menu_->addSeparator();
    exit_ = menu_->addAction(q(translate_("exit_menu", "Exit")));
    menu_->setDefaultAction(open_);
    connect(open_, &QAction::triggered, this, [this] { actions_.show_window(); });
    connect(upload_, &QAction::triggered, this, [this] { actions_.start_upload(); });
    connect(sign_, &QAction::triggered, this, [this] { actions_.sign_in_or_out(); });
    connect(folder_, &QAction::triggered, this, [this] { actions_.open_upload_folder(); });
    connect(exit_, &QAction::triggered, this, [this] { actions_.quit(); });

    icon_ = new QSystemTrayIcon(images_["ok"], this);
    icon_->setToolTip(QStringLiteral("Tarvel Server"));
    icon_->setContextMenu(menu_);
    connect(icon_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason why) {
                if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) {
                    actions_.show_window();
                }
            });
    refresh_menu();
}

ManagerTray::~ManagerTray() {
    // setContextMenu does not take ownership of the menu; the icon itself is a child of this
    // object and goes with it.
    delete menu_;
}

void ManagerTray::show() {
    icon_->show();
}

void ManagerTray::hide() {
    icon_->hide();
}

QString ManagerTray::tooltip() const {
    return icon_->toolTip();
}

void ManagerTray::notify(const std::string& message) {
    // The desktop's notification service where one runs; the tray's own balloon, in the
    // window's readable colours, where none does.
    if (notify_desktop(bus_, QStringLiteral("Tarvel Server"), q(message))) {
        return;
    }
    if (!QSystemTrayIcon::supportsMessages()) {
        log::debug("Tray notification failed: the notification area shows no messages");
        return;
    }
    icon_->showMessage(QStringLiteral("Tarvel Server"), q(message), images_["ok"]);
}

void ManagerTray::clear_summary() {
    summary_.reset();
    // Another client's record is no earlier state of this one.
    previous_.reset();
    refresh_menu();
}

void ManagerTray::update(const TraySummary& summary) {
    summary_ = summary;
    const std::string key = tray_image_key(summary);
    // image_key_ starts as "ok", the image the constructor gave the icon, so a first healthy
    // summary sets no image.
    if (key != image_key_) {
        image_key_ = key;
        icon_->setIcon(images_[key]);
    }
    icon_->setToolTip(q(tray_tooltip(summary, translate_)));
    refresh_menu();
    // The first summary after the start or after clear_summary has nothing to be compared with and
    // announces nothing.
    if (previous_) {
        for (const auto& message : tray_transitions(*previous_, summary, translate_)) {
            notify(message);
        }
    }
    previous_ = summary;
}

void ManagerTray::refresh_menu() {
    status_->setText(summary_ && !summary_->label.empty() ? q(summary_->label)
                                                          : QStringLiteral("Tarvel Server"));
    upload_->setEnabled(summary_ && summary_->can_upload);
    const bool signed_in = summary_ && summary_->signed_in;
    sign_->setText(
        q(signed_in ? translate_("sign_out", "Sign Out") : translate_("sign_in", "Sign In")));
    // Without a summary the entry stays enabled as "Sign In"; an open dialog disables it.
    sign_->setEnabled(!(summary_ && summary_->dialog_open));
}

}  // namespace tarvel::manager
