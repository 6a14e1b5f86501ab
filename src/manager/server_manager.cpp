/*
 * Runs the window in which clients are watched and managed. A refresh goes round one cycle:
 * start_reading collects a reading on a worker thread, post brings it to the UI thread, apply
 * writes it to the rows, the card and the tray, and the timer is armed for the next round. Long
 * actions also run on workers and report back through post, so widgets are changed on the UI
 * thread. client_id_ is the selection that the card and most actions share; quit and the
 * destructor set closing_, which stops further refreshes.
 */
#include "manager/server_manager.hpp"

#include <fmt/format.h>

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDialog>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPalette>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "common/log.hpp"
#include "core/clients/service_control.hpp"
#include "core/clients/service_identity.hpp"
#include "core/monitoring/update_manifest.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/utils.hpp"
#include "manager/colours.hpp"
#include "manager/dialogs/client_accounts.hpp"
#include "manager/dialogs/client_folders_dialog.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/dialogs/monitoring_dialog.hpp"
#include "manager/dialogs/service_account_dialogs.hpp"
#include "manager/engine_requests.hpp"
#include "manager/manager_tray.hpp"
#include "manager/theme.hpp"
#include "platforms/base/process.hpp"

namespace tarvel::manager {

namespace fs = std::filesystem;
namespace colour = window_colour;

namespace {

constexpr const char* TITLE = "Tarvel Server";

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QString q(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Writes only what differs, so a refresh with unchanged values costs no repaint. An empty
// colour_name leaves the present colour as it is; a caller that wants the colour reset must name
// one.
void set_label(QLabel* label, const std::string& text, const std::string& colour_name = {}) {
    const QString value = q(text);
    if (label->text() != value) {
        label->setText(value);
    }
    // A palette change is cheap; a style sheet per label would be parsed at every change.
    if (!colour_name.empty() && label->property("colour").toString() != q(colour_name)) {
        // The property records the name last applied, which is what the next call compares with.
        label->setProperty("colour", q(colour_name));
        QPalette palette = label->palette();
        palette.setColor(QPalette::WindowText, QColor(q(colour_name)));
        label->setPalette(palette);
    }
}

// Changes the cursor together with the state, so a disabled button does not show the hand. It
// relies on buttons starting enabled with the hand cursor, as make_button leaves them.
void enable(QPushButton* button, bool enabled) {
    if (button->isEnabled() != enabled) {
        button->setEnabled(enabled);
        button->setCursor(enabled ? Qt::PointingHandCursor : Qt::ArrowCursor);
    }
}

// A card: its heading row (title at the left, room for a button at the right) and its
// body on the card colour.
struct Card {
    QWidget* widget;
    QHBoxLayout* heading;
    QVBoxLayout* body;
};

// Returns the heading row and the body layout for the caller to fill. Caption and frame are
// children of the outer widget, so whoever places that widget in a layout owns the whole card.
Card make_card(const QString& title, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* outer = new QVBoxLayout(widget);
    outer->setContentsMargins(20, 0, 20, 12);
    outer->setSpacing(4);
    auto* heading = new QHBoxLayout;
    auto* caption = new QLabel(title, widget);
    caption->setFont(ui_font(10, true));
    // The caption already has this text, so the call only records and applies the colour.
    set_label(caption, title.toStdString(), colour::HEADING);
    heading->addWidget(caption);
    heading->addStretch(1);
    outer->addLayout(heading);
    auto* frame = new QFrame(widget);
    frame->setProperty("card", true);
    auto* body = new QVBoxLayout(frame);
    body->setContentsMargins(14, 12, 14, 12);
    outer->addWidget(frame);
    return {widget, heading, body};
}

QLabel* caption(const QString& text, int points, bool bold, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(ui_font(points, bold));
    set_label(label, text.toStdString(), colour::MUTED);
    return label;
}

// A client's name in the overview: wraps like a label, is clicked like a button.
class NameLabel : public QLabel {
  public:
    NameLabel(const QString& text, std::function<void()> on_click)
        : QLabel(text), on_click_(std::move(on_click)) {
        setCursor(Qt::PointingHandCursor);
        setWordWrap(true);
        setFont(ui_font(10));
    }

  protected:
    void mouseReleaseEvent(QMouseEvent* event) override {
        // As with a button, a press that is released outside the label is no click.
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
            on_click_();
        }
    }

  private:
    std::function<void()> on_click_;
};

}  // namespace

// The order matters: the accounts decide the selection, the settings feed translate_, and build
// needs translate_ for its texts. The first refresh comes after the widgets and the tray exist,
// because its result is written into them.
ServerManager::ServerManager(bool start_hidden, ManagerPrograms programs)
    : programs_(std::move(programs)) {
    accounts_ = registry_.accounts();
    // With no accounts the selection still holds an id, but one that is not in accounts_. The
    // actions therefore test for a listed client before they use client_id_.
    client_id_ = accounts_.empty() ? std::string(core::LEGACY_CLIENT_ID) : accounts_.front().id;
    config_ = open_window_settings();
    // A failure here leaves legacy_root_ unset and is only logged, so the window still opens.
    try {
        legacy_root_ = config_->get_base_path();
    } catch (const std::exception& e) {
        log::warning("The upload folder of {} is unavailable: {}", client_id_, e.what());
    }
    // The lambda holds a bare pointer, so config_ must outlive translate_ and its copies,
    // including those taken by workers. Selecting another client fills selected_config_ and leaves
    // config_ alone, which keeps the pointer valid.
    translate_ = [config = config_.get()](std::string_view key, std::string_view fallback) {
        return config->translate(key, fallback);
    };
    // Shared, because a worker takes its own reference for the time of a reading. The program path
    // is captured by value, so the query does not reach into the window from the worker thread.
    reader_ = std::make_shared<DashboardReader>(
        [program = programs_.server](const std::string& id) {
            return core::ServiceControl(program).query_state(core::ClientId(id));
        },
        legacy_root_);

    setObjectName(QStringLiteral("ServerManager"));
    setWindowTitle(tr_text("srv_title", TITLE));
    setWindowIcon(QIcon(q(core::Utils::get_icon_image_path("icon_idle.ico").string())));
    build();
    set_main_window(this);

    // The tray is optional. A missing notification area is thrown as an error to end in the same
    // catch as a failed construction; tray_ then stays null, and the code that uses it has to test
    // for that.
    try {
        if (!QSystemTrayIcon::isSystemTrayAvailable()) {
            throw OSError("the desktop has no notification area; the window stays the way in");
        }
        tray_ = new ManagerTray(
            translate_,
            {[this] { show_window(); }, [this] { send_command("upload_now"); },
             [this] { sign_in_or_out(); }, [this] { open_upload_folder(); }, [this] { quit(); }},
            this);
        tray_->show();
    } catch (const std::exception& e) {
        log::error("Tray icon unavailable: {}", e.what());
    }

    const QSize wanted = scroll_->widget()->sizeHint();
    const QRect screen =
        this->screen() ? this->screen()->availableGeometry() : QRect(0, 0, 1280, 800);
    // On a 1920 by 1080 area a content hint of 900 by 1200 gives a width of 920 (900 plus 20,
    // above the floor of 800) and a height of 980 (1080 less 100). The window then sits at 500, 50
    // from the corner of the area.
    const int width = std::min(std::max(800, wanted.width() + 20), screen.width() - 80);
    const int height = std::min(wanted.height(), screen.height() - 100);
    // The minimum may not exceed the chosen size: an area 820 wide gives a width of 740, and the
    // minimum follows it down from 800.
    setMinimumSize(std::min(width, 800), std::min(height, 520));
    setGeometry(screen.x() + std::max(0, (screen.width() - width) / 2),
                screen.y() + std::max(0, (screen.height() - height) / 2), width, height);

    refresh_timer_ = new QTimer(this);
    // Single shot, since the end of a reading arms the next one. A reading slower than the
    // interval therefore does not pile up behind itself.
    refresh_timer_->setSingleShot(true);
    connect(refresh_timer_, &QTimer::timeout, this, [this] { refresh_now(); });
    // Only starts the worker; its result is posted and is applied once the event loop runs.
    refresh_now();
    if (!start_hidden) {
        show();
    } else if (tray_ == nullptr) {
        // Without a tray a hidden window could not be reached: it starts minimised.
        showMinimized();
    }
    if (!startup_errors_.isEmpty()) {
        // The messages gathered by open_window_settings wait for the event loop, so the
        // constructor returns before a box is shown.
        QTimer::singleShot(0, this, [this] {
            showerror(TITLE, startup_errors_.join(QStringLiteral("\n\n")), this);
        });
    }
}

// Returns the settings of the first client whose file can be read, in registry order. Each failure
// before that is logged and kept in startup_errors_, so one damaged file neither stops the window
// nor goes unnoticed.
std::unique_ptr<core::ConfigFact> ServerManager::open_window_settings() {
    std::vector<core::ClientRecord> candidates = accounts_;
    if (candidates.empty()) {
        // An empty registry still gets one candidate, so the loop below has settings to try.
        candidates.push_back({std::string(core::LEGACY_CLIENT_ID), {}});
    }
    for (const auto& client : candidates) {
        try {
            return std::make_unique<core::ConfigFact>(
                core::TranslateFn{}, nullptr, core::get_server_data_dir(core::ClientId(client.id)));
        } catch (const std::exception& e) {
            log::error("The settings of {} cannot be read: {}", client.id, e.what());
            startup_errors_.push_back(failure_text(
                QStringLiteral("The settings of %1 cannot be read").arg(q(client.name)), e));
        }
    }
    // No client's settings read: the window's texts come from the program's defaults.
    defaults_folder_ = std::make_unique<QTemporaryDir>();
    // The folder is a member because QTemporaryDir deletes its directory on destruction, and the
    // settings refer to that path for as long as the window lives.
    return std::make_unique<core::ConfigFact>(core::TranslateFn{}, nullptr,
                                              fs::path(defaults_folder_->path().toStdString()));
}

// Workers use this object through post, so they are joined before any member is destroyed. A
// worker in the middle of a service call holds up the destruction until that call returns.
ServerManager::~ServerManager() {
    closing_ = true;
    std::list<Worker> workers;
    {
        // The list is taken out under the lock and joined after its release, so the mutex is not
        // held while waiting for threads.
        const std::scoped_lock lock(workers_mutex_);
        workers.swap(workers_);
    }
    workers.clear();  // joins every worker; their posts die with the window
    // A dialog process still running ends with its QProcess among the children, after
    // this object is gone: its end must not call back.
    for (QProcess* process : findChildren<QProcess*>()) {
        process->disconnect(this);
    }
    set_main_window(nullptr);
}

QString ServerManager::tr_text(std::string_view key, std::string_view fallback) const {
    return q(translate_(key, fallback));
}

// Queued even when called on the UI thread: the function runs on a later pass of the event loop,
// after the caller has finished. An exception is caught and logged here because it must not leave
// an event handler of Qt.
void ServerManager::post(std::function<void()> function) {
    QMetaObject::invokeMethod(
        this,
        [function = std::move(function)] {
            try {
                function();
            } catch (const std::exception& e) {
                log::error("UI action failed: {}", e.what());
            }
        },
        Qt::QueuedConnection);
}

// Runs work on a thread of its own and keeps that thread in workers_ for the destructor to join.
// The work must catch its own exceptions: one that leaves a thread's function ends the program
// through std::terminate.
void ServerManager::run_in_background(std::function<void()> work) {
    const std::scoped_lock lock(workers_mutex_);
    // Drops finished workers at each new start, so the list does not grow with every refresh.
    // Erasing an entry joins its thread, which is short because the flag is the last thing the
    // thread sets.
    workers_.remove_if([](const Worker& worker) { return worker.done->load(); });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back({done, std::jthread([work = std::move(work), done] {
                            work();
                            done->store(true);
                        })});
}

// Registers the button under its name for lookup through button(). An empty name leaves it out, as
// for the row buttons, which exist once per client and are reached through client_rows_. A name
// used twice would keep the later button.
QPushButton* ServerManager::make_button(std::string_view name, const QString& text, bool primary) {
    auto* button = new QPushButton(text);
    button->setProperty("primary", primary);
    button->setFont(ui_font(10));
    button->setCursor(Qt::PointingHandCursor);
    if (!name.empty()) {
        buttons_[std::string(name)] = button;
    }
    return button;
}

// Names work as in make_button: an empty one gives a label that label() cannot find.
QLabel* ServerManager::make_label(std::string_view name, const QString& text, int points, bool bold,
                                  const char* colour_name) {
    auto* label = new QLabel(text);
    label->setFont(ui_font(points, bold));
    set_label(label, text.toStdString(), colour_name);
    if (!name.empty()) {
        labels_[std::string(name)] = label;
    }
    return label;
}

// Returns null for an unknown name. connect_dialogs and apply_card use the result without a test,
// so a name there must match one given to make_button while the window is built.
QPushButton* ServerManager::button(std::string_view name) const {
    const auto it = buttons_.find(name);
    return it == buttons_.end() ? nullptr : it->second;
}

QLabel* ServerManager::label(std::string_view name) const {
    const auto it = labels_.find(name);
    return it == labels_.end() ? nullptr : it->second;
}

// Builds the window from top to bottom in one scrolling column. connect_dialogs comes last because
// it looks up buttons that the header, the overview and the card have to create first.
void ServerManager::build() {
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The column takes the width of the viewport and there is no sideways scrolling, so long texts
    // have to wrap.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* column = new QWidget;
    column->setObjectName(QStringLiteral("column"));
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(build_header());
    layout->addWidget(build_overview());
    card_widget_ = build_card();
    layout->addWidget(card_widget_);
    QLabel* flash_line = make_label("flash", {}, 9, false, colour::OK);
    flash_line->setContentsMargins(20, 4, 20, 10);
    flash_line->setWordWrap(true);
    layout->addWidget(flash_line);
    layout->addStretch(1);
    scroll_->setWidget(column);
    setCentralWidget(scroll_);
    connect_dialogs();
}

void ServerManager::connect_dialogs() {
    const Flash flash_text = flash_line();
    connect(button("general_settings"), &QPushButton::clicked, this, [this, flash_text] {
        guarded(this, QStringLiteral("General settings"), [&] {
            // The general dialog gets no client and a callback that opens the service account
            // dialog over it; the client's own dialog further down gets the selected client and an
            // empty callback. general_dialog_ is read when the callback runs, not when it is made.
            show_dialog(general_dialog_, [&] {
                return new MonitoringDialog(
                    std::nullopt, client_id_,
                    {flash_text, [this] { configure_general_service_account(general_dialog_); }},
                    this);
            });
        });
    });
    connect(button("service_account"), &QPushButton::clicked, this, [this] {
        guarded(this, QStringLiteral("Service account"), [this] { configure_service_account(); });
    });
    connect(button("smtp_snmp"), &QPushButton::clicked, this, [this, flash_text] {
        guarded(this, QStringLiteral("SMTP / SNMP"), [&] {
            show_dialog(client_dialog_, [&] {
                return new MonitoringDialog(client_id_, client_id_, {flash_text, {}}, this);
            });
        });
    });
    connect(button("folders"), &QPushButton::clicked, this, [this] {
        guarded(this, QStringLiteral("Folders"), [this] {
            // The record is looked up at the click, so a client that has left the registry in the
            // meantime opens nothing.
            if (const auto client = registry_.find(client_id_)) {
                show_dialog(folders_dialog_, [&] {
                    return new ClientFoldersDialog(
                        *client, legacy_root_, [this] { update_folders(); }, this);
                });
            }
        });
    });
    connect(button("add_client"), &QPushButton::clicked, this, [this] {
        guarded(this, QStringLiteral("Add client"), [this] { add_client_from_window(); });
    });
}

// The steps depend on each other: reload_clients puts the new record into accounts_, and
// select_client accepts only an id found there. A cancelled dialog returns no client and changes
// nothing.
void ServerManager::add_client_from_window() {
    if (dialog_open()) {
        return;
    }
    // Without a localizer the language falls back to "en".
    const std::string language =
        config_->localizer ? config_->localizer->get_current_language() : "en";
    if (const auto client =
            add_client(this, legacy_root_, language, core::ServiceControl(programs_.server))) {
        reload_clients();
        select_client(client->id);
        flash(
            "Account added. Sign in, configure folder permissions, then start this client "
            "service.",
            20);
        sign_in_or_out();
    }
}

QWidget* ServerManager::build_header() {
    auto* header = new QWidget;
    auto* layout = new QVBoxLayout(header);
    layout->setContentsMargins(20, 12, 20, 8);
    layout->setSpacing(2);
    layout->addWidget(make_label("", QStringLiteral("Tarvel Server"), 16, true, colour::TEXT));
    layout->addWidget(make_label("", tr_text("srv_version", "Version") + " " + q(core::VERSION), 9,
                                 false, colour::MUTED));
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 6, 0, 4);
    buttons->setSpacing(8);
    buttons->addWidget(
        make_button("general_settings", tr_text("srv_general_settings", "General settings")));
    QPushButton* monitoring =
        make_button("start_monitoring", QStringLiteral("Start central monitoring"));
    // MONITOR_CLIENT has no entry in accounts_; service_action admits it as a target by name.
    connect(monitoring, &QPushButton::clicked, this,
            [this] { service_action("start", std::string(core::MONITOR_CLIENT)); });
    buttons->addWidget(monitoring);
    buttons->addSpacing(8);
    buttons->addWidget(make_label("running_summary", {}, 10, false, colour::OK));
    buttons->addStretch(1);
    layout->addLayout(buttons);
    QLabel* general = make_label("general_line", {}, 9, false, colour::MUTED);
    general->setWordWrap(true);
    general->setMaximumWidth(740);
    layout->addWidget(general);
    return header;
}

QWidget* ServerManager::build_overview() {
    Card card = make_card(QStringLiteral("Client overview"), nullptr);
    card.heading->addWidget(make_button("add_client", QStringLiteral("Add client")));
    // The body layout belongs to the card's frame, so the name goes to the frame and not to the
    // outer widget.
    card.body->parentWidget()->setObjectName(QStringLiteral("overview"));
    rows_grid_ = new QGridLayout;
    rows_grid_->setHorizontalSpacing(10);
    rows_grid_->setVerticalSpacing(6);
    rows_grid_->setColumnStretch(0, 1);
    rows_grid_->setColumnStretch(1, 1);
    // The name and the state share the spare width equally.
    rows_grid_->setColumnMinimumWidth(0, 180);
    rows_grid_->setColumnMinimumWidth(1, 180);
    card.body->addLayout(rows_grid_);
    build_client_rows();
    return card.widget;
}

// Rebuilds the whole table from accounts_, for the first build as well as after a client is added,
// renamed or removed. The new rows hold placeholders until the next apply_rows.
void ServerManager::build_client_rows() {
    // takeAt hands over the layout item but not its widget, so both are deleted. Deleting a widget
    // also deletes its children, such as the three buttons in a service box.
    while (QLayoutItem* item = rows_grid_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // The map holds bare pointers to the widgets just deleted and must be emptied with them.
    client_rows_.clear();
    const std::array<const char*, 5> headings{"Client / details", "Status", "Uploaded",
                                              "Last cycle", "Service"};
    for (int column = 0; column < static_cast<int>(headings.size()); ++column) {
        QLabel* heading = caption(QString::fromLatin1(headings[column]), 9, true, nullptr);
        heading->setContentsMargins(5, 0, 5, 6);
        rows_grid_->addWidget(heading, 0, column, column == 2 ? Qt::AlignRight : Qt::AlignLeft);
    }
    if (accounts_.empty()) {
        QLabel* empty =
            caption(tr_text("srv_no_clients", "No clients configured") +
                        QStringLiteral(". Add a client to register its upload folder and service."),
                    10, false, nullptr);
        empty->setContentsMargins(5, 4, 5, 4);
        rows_grid_->addWidget(empty, 1, 0, 1, static_cast<int>(headings.size()));
    }
    // Row 0 holds the headings. The notice for an empty registry also uses row 1, but then this
    // loop adds no rows.
    int row = 1;
    for (const auto& client : accounts_) {
        const std::string id = client.id;
        RowWidgets widgets;
        widgets.name = new NameLabel(q(client.name), [this, id] {
            select_client(id);
            // select_client can refuse, so the scroll depends on the selection having changed to
            // this client. It is skipped when everything fits in the viewport, where there is
            // nothing to scroll to.
            if (client_id_ == id && scroll_->widget()->height() > scroll_->viewport()->height()) {
                scroll_->verticalScrollBar()->setValue(card_widget_->y());
            }
        });
        widgets.name->setToolTip(q(client.id));
        // The name wraps; the state keeps one line.
        widgets.state = make_label("", {}, 10, false, colour::MUTED);
        widgets.total = make_label("", QStringLiteral("0"), 11, true, colour::TEXT);
        widgets.total->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        widgets.last_cycle = make_label("", QStringLiteral("\u2014"), 9, false, colour::MUTED);
        widgets.start = make_button("", QStringLiteral("Start"), true);
        widgets.stop = make_button("", QStringLiteral("Stop"));
        widgets.actions = make_button("", QStringLiteral("Actions \u25be"));
        // The id is copied into the lambda, so the button keeps its own client whatever is
        // selected or however accounts_ changes.
        connect(widgets.start, &QPushButton::clicked, this,
                [this, id] { service_action("start", id); });
        connect(widgets.stop, &QPushButton::clicked, this,
                [this, id] { service_action("stop", id); });
        connect(widgets.actions, &QPushButton::clicked, this, [this, id] { client_actions(id); });
        // In a widget of their own, so that the next rebuild deletes the buttons with it.
        auto* service_box = new QWidget;
        auto* service = new QHBoxLayout(service_box);
        service->setContentsMargins(0, 0, 0, 0);
        service->setSpacing(6);
        service->addWidget(widgets.start);
        service->addWidget(widgets.stop);
        service->addWidget(widgets.actions);
        rows_grid_->addWidget(widgets.name, row, 0);
        rows_grid_->addWidget(widgets.state, row, 1);
        rows_grid_->addWidget(widgets.total, row, 2);
        rows_grid_->addWidget(widgets.last_cycle, row, 3);
        rows_grid_->addWidget(service_box, row, 4);
        // The struct is copied, but its pointers lead to widgets the grid owns; they are valid
        // until the next rebuild.
        client_rows_[id] = widgets;
        ++row;
    }
}

// Creates the widgets for the selected client once. They are not rebuilt when the selection
// changes: apply_card finds them by name and writes the new values, so a widget renamed here must
// be renamed there too.
QWidget* ServerManager::build_card() {
    Card card = make_card(QStringLiteral("Selected client"), nullptr);
    auto* top = new QHBoxLayout;
    top->addWidget(make_label("heading", {}, 12, true, colour::TEXT), 1);
    top->addWidget(make_button("folders", QStringLiteral("Folders")));
    top->addWidget(make_button("service_account", QStringLiteral("Service account")));
    top->addWidget(make_button("smtp_snmp", QStringLiteral("SMTP / SNMP")));
    card.body->addLayout(top);

    auto* columns = new QHBoxLayout;
    columns->setContentsMargins(0, 10, 0, 8);
    columns->setSpacing(20);
    auto* left = new QVBoxLayout;
    left->setSpacing(4);
    left->addWidget(caption(tr_text("srv_service", "Service"), 9, true, nullptr));
    auto* state_row = new QHBoxLayout;
    dot_ = make_label("dot", QStringLiteral("\u25cf"), 14, false, colour::MUTED);
    state_row->addWidget(dot_);
    state_row->addWidget(make_label("state", {}, 11, true, colour::TEXT), 1);
    left->addLayout(state_row);
    QLabel* detail = make_label("detail", {}, 9, false, colour::MUTED);
    detail->setWordWrap(true);
    left->addWidget(detail);
    QLabel* account_line = make_label("account_line", {}, 9, false, colour::MUTED);
    account_line->setWordWrap(true);
    account_line->setMaximumWidth(350);
    left->addWidget(account_line);
    auto* service_buttons = new QHBoxLayout;
    service_buttons->setContentsMargins(0, 6, 0, 0);
    service_buttons->setSpacing(6);
    for (const auto& [name, key, text, primary] :
         std::array<std::tuple<const char*, const char*, const char*, bool>, 3>{
             {{"start", "srv_start", "Start", true},
              {"stop", "srv_stop", "Stop", false},
              {"restart", "srv_restart", "Restart", false}}}) {
        QPushButton* b = make_button(name, tr_text(key, text), primary);
        const std::string action = name;
        // No client is passed, so the button acts on the client selected at the moment of the
        // click, unlike the row buttons.
        connect(b, &QPushButton::clicked, this, [this, action] { service_action(action); });
        service_buttons->addWidget(b);
    }
    service_buttons->addStretch(1);
    left->addLayout(service_buttons);
    left->addStretch(1);
    columns->addLayout(left, 1);

    auto* right = new QVBoxLayout;
    right->setSpacing(4);
    right->addWidget(caption(QStringLiteral("Brovik account"), 9, true, nullptr));
    QLabel* account = make_label("account", {}, 10, false, colour::TEXT);
    account->setWordWrap(true);
    account->setMaximumWidth(330);
    right->addWidget(account);
    QPushButton* sign = make_button("sign", tr_text("sign_in", "Sign In"), true);
    connect(sign, &QPushButton::clicked, this, [this] { sign_in_or_out(); });
    auto* sign_row = new QHBoxLayout;
    sign_row->setContentsMargins(0, 6, 0, 0);
    sign_row->addWidget(sign);
    sign_row->addStretch(1);
    right->addLayout(sign_row);
    right->addStretch(1);
    columns->addLayout(right, 1);
    card.body->addLayout(columns);

    QLabel* uploads = make_label("", tr_text("srv_uploads", "Uploads"), 10, true, colour::HEADING);
    card.body->addWidget(uploads);
    auto* values = new QGridLayout;
    values->setHorizontalSpacing(12);
    values->setVerticalSpacing(6);
    const auto value_row = [&](int row, const char* name, const QString& text, int wrap,
                               const char* value_colour) {
        QLabel* c = caption(text, 10, false, nullptr);
        // Reserves 18 average characters for the caption column, so with an average of 7 pixels it
        // is at least 126 wide.
        c->setMinimumWidth(c->fontMetrics().averageCharWidth() * 18);
        values->addWidget(c, row, 0, Qt::AlignTop);
        QLabel* v = make_label(name, QStringLiteral("-"), 10, false, value_colour);
        v->setWordWrap(true);
        v->setMaximumWidth(wrap);
        // Lets the user select and copy a path or an error text.
        v->setTextInteractionFlags(Qt::TextSelectableByMouse);
        // Spans columns 1 and 2, while the metrics below use the cells of columns 0 and 1 one by
        // one.
        values->addWidget(v, row, 1, 1, 2);
    };
    value_row(0, "upload_folder", tr_text("srv_upload_folder", "Upload folder"), 570, colour::TEXT);
    // Puts the caption above its value in a single grid cell, so two metrics fit side by side in
    // rows 1 and 2.
    const auto metric = [&](int row, int column, const char* name, const QString& text) {
        auto* box = new QVBoxLayout;
        box->setSpacing(1);
        box->addWidget(caption(text, 9, false, nullptr));
        QLabel* v = make_label(name, QStringLiteral("-"), 10, false, colour::TEXT);
        v->setWordWrap(true);
        v->setMaximumWidth(340);
        box->addWidget(v);
        values->addLayout(box, row, column);
    };
    metric(1, 0, "auto_upload", tr_text("srv_auto_upload", "Automatic upload"));
    metric(1, 1, "last_result", tr_text("srv_last_result", "Last result"));
    metric(2, 0, "last_upload", tr_text("srv_last_upload", "Last upload"));
    metric(2, 1, "next_upload", tr_text("srv_next_upload", "Next upload"));
    value_row(3, "failed_files", tr_text("srv_failed_files", "Failed files"), 470, colour::TEXT);
    value_row(4, "last_error", QStringLiteral("Last error"), 470, colour::WARN);
    value_row(5, "monitoring", QStringLiteral("SMTP / SNMP"), 470, colour::TEXT);
    card.body->addLayout(values);

    auto* commands = new QHBoxLayout;
    commands->setContentsMargins(0, 10, 0, 0);
    commands->setSpacing(6);
    QPushButton* upload =
        make_button("start_upload", tr_text("start_upload_menu", "Start Upload"), true);
    // The text is the name of the request file, and send_command picks its confirmation by the
    // same text.
    connect(upload, &QPushButton::clicked, this, [this] { send_command("upload_now"); });
    QPushButton* retry =
        make_button("retry_failed", tr_text("retry_failed_uploads", "Retry Failed Uploads"));
    connect(retry, &QPushButton::clicked, this, [this] { send_command("retry_failed"); });
    QPushButton* schedule =
        make_button("schedule", tr_text("disable_schedule", "Disable Auto Upload"));
    connect(schedule, &QPushButton::clicked, this, [this] { toggle_schedule(); });
    commands->addWidget(upload);
    commands->addWidget(retry);
    commands->addWidget(schedule);
    commands->addStretch(1);
    card.body->addLayout(commands);

    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(0, 8, 0, 0);
    footer->setSpacing(6);
    QLabel* notice = make_label("update_notice", {}, 9, false, colour::MUTED);
    notice->setWordWrap(true);
    footer->addWidget(notice);
    auto* links = new QHBoxLayout;
    links->setSpacing(6);
    QPushButton* download =
        make_button("open_update", tr_text("srv_download_update", "Open update download"));
    connect(download, &QPushButton::clicked, this, [this] { open_update_download(); });
    QPushButton* check =
        make_button("check_updates", tr_text("check_updates", "Check for Updates"));
    connect(check, &QPushButton::clicked, this, [this] { send_command("check_updates"); });
    QPushButton* folder =
        make_button("open_upload", tr_text("open_upload_location", "Open Upload Location"));
    connect(folder, &QPushButton::clicked, this, [this] { open_upload_folder(); });
    QPushButton* logs = make_button("open_logs", tr_text("srv_open_logs", "Open Logs"));
    connect(logs, &QPushButton::clicked, this, [this] { open_logs(); });
    links->addWidget(download);
    links->addStretch(1);
    links->addWidget(check);
    links->addWidget(folder);
    links->addWidget(logs);
    footer->addLayout(links);
    card.body->addLayout(footer);
    return card.widget;
}

// Refresh ----------------------------------------------------------------------------

void ServerManager::refresh_now() {
    // A posted result or a finished dialog can still ask for a refresh while the program is
    // ending; it must not start a new worker.
    if (closing_) {
        return;
    }
    if (reading_) {
        // One reading runs at a time. A request during it is only noted, and the end of the
        // reading starts another, so five requests in between lead to one extra reading.
        read_again_ = true;
        return;
    }
    start_reading();
}

// Ends a refresh cycle that nobody asked to repeat; until the timer fires, refresh_now can still
// start a reading earlier.
void ServerManager::schedule_refresh() {
    // One timer: a refresh asked for in between never starts a second chain.
    refresh_timer_->start(REFRESH_MS);
}

void ServerManager::start_reading() {
    // The reading that starts now replaces the one the timer was waiting for.
    refresh_timer_->stop();
    reading_ = true;
    // The accounts and the selection are captured as copies, because the UI thread may change the
    // members while the worker reads.
    run_in_background([this, reader = reader_, clients = accounts_, selected = client_id_] {
        std::optional<DashboardReading> reading;
        std::optional<std::vector<core::ClientRecord>> registered;
        try {
            reading = reader->read(clients, selected);
            // A registry object of the worker's own, so registry_ stays with the UI thread.
            registered = core::AccountRegistry().accounts();
        } catch (const std::exception& e) {
            log::error("Refresh failed: {}", e.what());
        }
        // Posted after a failure too, with whatever was read before it. Without this step reading_
        // would stay true, and refresh_now would only note requests from then on.
        post([this, reading = std::move(reading), registered = std::move(registered)] {
            reading_ = false;
            // A client added or removed elsewhere (the command line) joins the rows.
            if (registered && *registered != accounts_) {
                // Ends in refresh_now, so a new reading may already be under way while the one at
                // hand is applied below.
                reload_clients();
            }
            if (reading) {
                // Caught here although post catches as well: an exception that reached post would
                // skip the lines below, and the chain of refreshes would stop.
                try {
                    apply(*reading);
                } catch (const std::exception& e) {
                    log::error("Refresh failed: {}", e.what());
                }
            }
            if (read_again_) {
                read_again_ = false;
                refresh_now();
            } else {
                schedule_refresh();
            }
        });
    });
}

// A process that is still starting counts as open too.
bool ServerManager::dialog_open() const {
    return dialog_proc_ && dialog_proc_->state() != QProcess::NotRunning;
}

void ServerManager::apply(const DashboardReading& reading) {
    // A reading begun before another client was selected is only good for the rows: it
    // holds neither the settings nor the service account of the client selected now,
    // whose own reading follows (the selection asked for it).
    const bool for_selection = reading.selected_id == client_id_;
    // A copy, since the selected part may have to be replaced while the reading passed in stays
    // constant.
    DashboardReading current = reading;
    if (!for_selection) {
        // Starts from an empty selected part and fills it from the entry of the client selected
        // now, if the reading has one. The data of the client selected before cannot end up under
        // the new id.
        current.selected = {};
        for (const auto& client : reading.clients) {
            if (client.client.id == client_id_) {
                current.selected = client;
            }
        }
        current.selected_id = client_id_;
    }
    ViewContext context{translate_, busy_clients_, dialog_open(), std::string(core::VERSION)};
    const DashboardView view = build_view(current, context);
    apply_rows(view);
    // Card, tray and last_reading_ keep their state until a reading made for this selection
    // arrives.
    if (!for_selection) {
        return;
    }
    // Stored for the actions between refreshes: sign_in_or_out, open_upload_folder and
    // show_busy_rows work from it.
    last_reading_ = current;
    apply_card(view);
    needs_signin_ = view.needs_signin;
    current_update_url_ = view.update_url;
    apply_updates(view);
    // The only place where a message expires, so it can stay up to one refresh cycle longer than
    // its time.
    if (!flash_text_.empty() && std::chrono::steady_clock::now() >= flash_until_) {
        flash_text_.clear();
    }
    set_label(label("flash"), flash_text_);
    if (tray_ != nullptr) {
        tray_->update(view.tray);
    }
    ++refresh_count_;
}

void ServerManager::apply_rows(const DashboardView& view) {
    for (const auto& row : view.rows) {
        // The reading and the rows can come from different states of the registry; an id without a
        // row is skipped.
        const auto it = client_rows_.find(row.id);
        if (it == client_rows_.end()) {
            continue;
        }
        const RowWidgets& w = it->second;
        Shown status = row.status;
        // The outcome of a service action stands in for the state until its time is up or a new
        // action makes the client busy. Then the entry is erased and the row shows the state
        // again, starting with this same pass.
        if (const auto result = row_results_.find(row.id); result != row_results_.end()) {
            if (std::chrono::steady_clock::now() < result->second.until &&
                !busy_clients_.contains(row.id)) {
                status = {result->second.text, result->second.colour};
            } else {
                row_results_.erase(result);
            }
        }
        // The name stays the one the row was built with: a reading begun before a rename
        // still carries the old one.
        set_label(w.name, w.name->text().toStdString(),
                  row.selected ? colour::HEADING : colour::TEXT);
        set_label(w.state, status.text, status.colour);
        set_label(w.total, row.uploaded.text, row.uploaded.colour);
        set_label(w.last_cycle, row.last_cycle);
        enable(w.start, row.start);
        enable(w.stop, row.stop);
        enable(w.actions, row.actions);
    }
}

// Writes the view into the widgets made by build_header and build_card. It can run at every
// refresh because set_label and enable skip values that have not changed.
void ServerManager::apply_card(const DashboardView& view) {
    const CardView& c = view.card;
    set_label(label("general_line"), c.general_line);
    set_label(label("running_summary"), c.running_summary);
    enable(button("start_monitoring"), c.start_monitoring);
    for (const char* name : {"folders", "service_account", "smtp_snmp"}) {
        enable(button(name), c.client_settings);
    }
    set_label(label("heading"), c.heading);
    // Without a colour the dot keeps the one it has.
    if (c.dot_colour) {
        set_label(dot_, "\u25cf", *c.dot_colour);
    }
    set_label(label("state"), c.state.text, c.state.colour);
    set_label(label("detail"), c.detail);
    set_label(label("account_line"), c.account_line);
    enable(button("start"), c.start);
    enable(button("stop"), c.stop);
    enable(button("restart"), c.restart);
    set_label(label("account"), c.account.text, c.account.colour);
    button("sign")->setText(q(c.sign_text));
    enable(button("sign"), c.sign && view.client_exists);
    set_label(label("upload_folder"), c.upload_folder);
    set_label(label("auto_upload"), c.auto_upload);
    set_label(label("last_result"), c.last_result);
    set_label(label("last_upload"), c.last_upload);
    set_label(label("next_upload"), c.next_upload);
    set_label(label("failed_files"), c.failed_files.text, c.failed_files.colour);
    set_label(label("last_error"), c.last_error);
    set_label(label("monitoring"), c.monitoring);
    enable(button("start_upload"), c.start_upload);
    enable(button("retry_failed"), c.retry_failed);
    button("schedule")->setText(q(c.schedule_text));
    enable(button("schedule"), c.schedule);
    enable(button("check_updates"), c.check_updates);
    enable(button("open_upload"), c.open_upload);
    enable(button("open_logs"), c.open_logs);
    // The fallback colour is needed because set_label ignores an empty one: a notice without a
    // colour would keep that of the notice before it.
    set_label(label("update_notice"), c.update_notice.text,
              c.update_notice.colour.empty() ? colour::MUTED : c.update_notice.colour);
    enable(button("open_update"), c.open_update);
}

void ServerManager::apply_updates(const DashboardView& view) {
    for (const auto& update : view.updates) {
        // insert reports true for a new pair of client and version only, so a pair is queued once
        // per run; the stored version covers earlier runs. post lets apply finish before the user
        // is told.
        if (update_popups_seen_.insert(update).second) {
            post([this, update] { notify_available_update(update.first, update.second); });
        }
    }
}

// Selection --------------------------------------------------------------------------

void ServerManager::select_client(const std::string& id) {
    // The open sign-in dialog was started for the present client, so the selection stays put until
    // it ends.
    if (dialog_open()) {
        return;
    }
    const bool known = std::any_of(accounts_.begin(), accounts_.end(),
                                   [&](const auto& client) { return client.id == id; });
    if (!known) {
        return;
    }
    client_id_ = id;
    try {
        auto settings = std::make_unique<core::ConfigFact>(
            core::TranslateFn{}, nullptr, core::get_server_data_dir(core::ClientId(id)));
        selected_config_ = std::move(settings);
    } catch (const std::exception& e) {
        log::warning("Could not open the settings of {}: {}", id, e.what());
    }
    if (tray_ != nullptr) {
        tray_->clear_summary();
    }
    refresh_now();
}

// Rows come first, since they must match accounts_ before the selection is checked against it. If
// the selected client is gone, the first account takes its place; with no accounts left client_id_
// keeps the old id and the actions refuse it as not listed.
void ServerManager::reload_clients() {
    accounts_ = registry_.accounts();
    build_client_rows();
    if (std::none_of(accounts_.begin(), accounts_.end(),
                     [&](const auto& client) { return client.id == client_id_; })) {
        if (accounts_.empty()) {
            if (tray_ != nullptr) {
                tray_->clear_summary();
            }
        } else {
            select_client(accounts_.front().id);
        }
    }
    // After select_client this second request costs at most one extra reading, since it is only
    // noted while one runs.
    refresh_now();
}

void ServerManager::client_actions(const std::string& id) {
    select_client(id);
    // Removing and updating folders work on client_id_, not on id. The menu therefore opens only
    // if the selection really moved to this client, and not while a service action on it is
    // running.
    if (client_id_ != id || busy_clients_.contains(id)) {
        return;
    }
    const auto it = client_rows_.find(id);
    if (it == client_rows_.end()) {
        return;
    }
    QMenu menu(this);
    menu.setFont(ui_font(10));
    connect(menu.addAction(tr_text("srv_rename_client", "Rename client")), &QAction::triggered,
            this, [this, id] {
                guarded(this, QStringLiteral("Rename client"), [this, id] {
                    // Looked up again at the click, so renaming starts from the registry's present
                    // record and does nothing for a client no longer there. The rows are rebuilt
                    // only if a rename took place.
                    if (const auto client = registry_.find(id);
                        client &&
                        rename_client(this, *client, core::ServiceControl(programs_.server))) {
                        reload_clients();
                    }
                });
            });
    connect(menu.addAction(QStringLiteral("Update folders")), &QAction::triggered, this,
            [this] { update_folders(); });
    menu.addSeparator();
    connect(menu.addAction(tr_text("srv_remove_client", "Remove client")), &QAction::triggered,
            this, [this] { remove_client(); });
    QPushButton* anchor = it->second.actions;
    // The position is worked out before the menu opens. Renaming rebuilds the rows while exec is
    // still running, which deletes the anchor button, so neither it nor the iterator may be used
    // after this call.
    menu.exec(anchor->mapToGlobal(QPoint(0, anchor->height())));
}

// Actions ----------------------------------------------------------------------------

std::string ServerManager::display_name(const std::string& id) const {
    for (const auto& client : accounts_) {
        if (client.id == id) {
            return client.name;
        }
    }
    // An id outside accounts_ is taken for MONITOR_CLIENT, the one other target service_action
    // accepts.
    return "Central monitoring";
}

// Paired calls around a background action: while the target is in the set, service_action,
// client_actions and remove_client refuse it. The posted end has to clear it on failure as well,
// or the client stays locked for the run.
void ServerManager::set_busy(const std::string& target, bool busy) {
    if (busy) {
        busy_clients_.insert(target);
    } else {
        busy_clients_.erase(target);
    }
}

void ServerManager::show_busy_rows() {
    // Builds the view again from the last reading with the present busy set, so the rows react at
    // once instead of after the next reading. Before the first reading there is nothing to build
    // from.
    if (last_reading_) {
        ViewContext context{translate_, busy_clients_, dialog_open(), std::string(core::VERSION)};
        apply_rows(build_view(*last_reading_, context));
    }
}

// Starts, stops or restarts one service. The UI thread marks the target busy and shows progress, a
// worker makes the blocking calls, and the posted end clears the mark and shows the result.
// Without a client it acts on the selection, fixed at the call.
void ServerManager::service_action(std::string_view action, std::optional<std::string> client) {
    const std::string target = client.value_or(client_id_);
    // One action at a time per target; actions on other targets may run beside it.
    if (busy_clients_.contains(target)) {
        return;
    }
    const bool known = target == core::MONITOR_CLIENT ||
                       std::any_of(accounts_.begin(), accounts_.end(),
                                   [&](const auto& c) { return c.id == target; });
    if (!known) {
        showerror(TITLE, QStringLiteral("Unknown client"), this);
        return;
    }
    set_busy(target, true);
    const std::string verb(action);
    // The key is put together from the verb: "stop" gives "srv_stop_progress". A verb other than
    // "start" or "stop" is treated as a restart, here and in the worker.
    flash(translate_("srv_" + verb + "_progress", verb == "start"  ? "Starting service..."
                                                  : verb == "stop" ? "Stopping service..."
                                                                   : "Restarting service..."),
          60);
    show_busy_rows();
    // show_busy_rows covers the rows but not the card, so the card's three buttons are switched
    // off directly.
    if (target == client_id_) {
        enable(button("start"), false);
        enable(button("stop"), false);
        enable(button("restart"), false);
    }
    run_in_background([this, verb, target, program = programs_.server, tr = translate_] {
        std::string result;
        bool succeeded = false;
        try {
            // A client's start first brings its service account in line with its policy.
            const core::ServiceControl control = core::service_control_with_identity(program);
            const core::ClientId client(target);
            bool reached = true;
            if (verb == "start") {
                // A start installs a missing service first; stop and restart do not.
                if (control.query_state(client) == core::ServiceState::NotInstalled) {
                    control.install(client, false);
                }
                reached = control.start_service(client);
            } else if (verb == "stop") {
                reached = control.stop_service(client);
            } else {
                reached = control.restart_service(client);
            }
            // Two kinds of failure meet in succeeded: false from the control means the time ran
            // out, and an exception leaves the initial false. Both turn the row's result red.
            succeeded = reached;
            result =
                reached ? tr("srv_done", "Done.")
                        : tr("srv_timeout", "The service did not respond in time. Check the logs.");
        } catch (const std::exception& e) {
            log::error("Service {} failed: {}", verb, e.what());
            result = tr("srv_action_failed", "Failed") + ": " + e.what();
        }
        post([this, target, result, succeeded] {
            // Must come before show_busy_rows below: apply_rows discards the result of a client
            // that is still busy, so the outcome would be erased instead of shown.
            set_busy(target, false);
            flash(display_name(target) + ": " + result);
            // Also where the action was taken: the row of a long overview may hide the
            // flash line below the card.
            row_results_[target] = {
                result, succeeded ? colour::OK : colour::ERROR_RED,
                std::chrono::steady_clock::now() + std::chrono::seconds(FLASH_SECONDS)};
            show_busy_rows();
            refresh_now();
        });
    });
}

// Leaves a request for the selected client and confirms it in the flash line. The confirmation
// means that the file was written, not that the engine has acted on it.
void ServerManager::send_command(std::string_view request) {
    const bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                    [&](const auto& c) { return c.id == client_id_; });
    // Keeps the placeholder id of an empty registry out: send_request would create a commands
    // folder for it.
    if (!listed) {
        return;
    }
    try {
        send_request(client_id_, request);
    } catch (const std::exception& e) {
        showerror(
            TITLE,
            QStringLiteral("Could not send request to the service: ") + q(std::string(e.what())),
            this);
        return;
    }
    if (request == "upload_now") {
        flash(translate_("srv_upload_requested",
                         "Upload started. Results appear here when it finishes."));
    } else if (request == "retry_failed") {
        flash(translate_("srv_retry_requested", "Failed files moved back for upload."));
    } else if (request == "check_updates") {
        flash(translate_("srv_update_check_requested", "Checking for updates..."));
    } else if (request == "update_folders") {
        flash(translate_("srv_folder_update_requested",
                         "De uploadmappen worden bijgewerkt. Alleen lege vervallen mappen worden "
                         "verwijderd."));
    }
}

void ServerManager::update_folders() {
    const bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                    [&](const auto& c) { return c.id == client_id_; });
    if (!listed) {
        return;
    }
    // A running engine does the work itself; otherwise the window does it, off the UI
    // thread, since the catalogue comes from the network.
    run_in_background([this, id = client_id_, program = programs_.server] {
        // A failed query leaves Unknown, which is handled like a service that is not running: the
        // window does the update itself.
        core::ServiceState state = core::ServiceState::Unknown;
        try {
            state = core::ServiceControl(program).query_state(core::ClientId(id));
        } catch (const std::exception& e) {
            log::warning("The service state of {} is unknown: {}", id, e.what());
        }
        if (state == core::ServiceState::Running) {
            post([this, id] {
                // The state was asked for id, but send_command writes to the selected client. If
                // the selection moved in the meantime the request is dropped instead of reaching
                // another client.
                if (client_id_ == id) {
                    send_command("update_folders");
                }
            });
            return;
        }
        // Still on the worker thread; only the finished text goes back to the window.
        const QString result = update_upload_folders(id);
        post([this, result] { flash(result.toStdString(), 20); });
    });
}

void ServerManager::toggle_schedule() {
    const bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                    [&](const auto& c) { return c.id == client_id_; });
    if (!listed) {
        return;
    }
    run_in_background([this, id = client_id_] {
        try {
            // The qualification is needed: inside the class the plain name finds this member,
            // which hides the free function.
            const bool on = manager::toggle_schedule(id);
            post([this, on] {
                flash(on ? translate_("schedule_enabled", "Automatic upload enabled")
                         : translate_("schedule_disabled", "Automatic upload disabled"));
                refresh_now();
            });
        } catch (const std::exception& e) {
            log::warning("Automatic upload could not be switched for {}: {}", id, e.what());
        }
    });
}

void ServerManager::sign_in_or_out() {
    const bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                    [&](const auto& c) { return c.id == client_id_; });
    if (!listed || dialog_open()) {
        return;
    }
    const bool has_token = last_reading_ && last_reading_->settings.has_token;
    // A token alone is not enough for signing out: when the client needs a new sign-in, the button
    // opens the sign-in dialog although a token is stored.
    const bool sign_out = has_token && !needs_signin_;
    const std::string mode = sign_out ? "signout" : "auth";
    // Made absolute because the path is handed to another process.
    const fs::path config_file =
        fs::absolute(selected_config_ ? selected_config_->config_file : config_->config_file);
    const QStringList arguments{
        sign_out ? QStringLiteral("--signout-mode") : QStringLiteral("--auth-mode"),
        QStringLiteral("--config"), q(config_file.string())};
    const QString program = q(programs_.dialogs.string());
    log::info("Launching {} dialog: {} {}", mode, program.toStdString(),
              arguments.join(QLatin1Char(' ')).toStdString());
    auto* process = new QProcess(this);
    // The dialog inherits this environment with the client's id added, so it learns the client
    // from the variable and the settings file from --config.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(q(core::CLIENT_ID_ENV), q(client_id_));
    process->setProcessEnvironment(environment);
    // Connected before the start, so that a dialog that ends at once is not missed. The refresh
    // then picks up what the dialog changed.
    connect(process, &QProcess::finished, this, [this, process] {
        process->deleteLater();
        refresh_now();
    });
    process->start(program, arguments);
    // A process that fails to start does not emit finished, so it is disposed of here. The error
    // text is taken first because it belongs to the process object.
    if (!process->waitForStarted()) {
        const QString error = process->errorString();
        process->deleteLater();
        showerror(TITLE, QStringLiteral("Could not open the dialog: ") + error, this);
        return;
    }
    // Stored only after a successful start. From here dialog_open() is true, which blocks a second
    // dialog, a change of selection and a removal; the refresh brings the buttons in line.
    dialog_proc_ = process;
    refresh_now();
}

void ServerManager::open_upload_folder() {
    std::string base;
    // The path in the client's status comes first and the one in the settings second. With
    // neither, or before the first reading, the click does nothing.
    if (last_reading_) {
        base = last_reading_->selected.status.base_path;
        if (base.empty()) {
            base = last_reading_->settings.base_path;
        }
    }
    if (base.empty()) {
        return;
    }
    try {
        const fs::path folder = upload_folders_parent(base) / "Upload Folders";
        // Created when missing, so there is a folder to open before the first upload.
        fs::create_directories(folder);
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(q(folder.string())))) {
            throw OSError("no program opens " + folder.string());
        }
    } catch (const std::exception& e) {
        showerror(TITLE, QStringLiteral("Could not open folder: ") + q(std::string(e.what())),
                  this);
    }
}

void ServerManager::open_logs() {
    const fs::path folder = core::get_server_data_dir(core::ClientId(client_id_)) / "logs";
    const auto newest = newest_log(folder);
    if (!newest) {
        showinfo(TITLE, QStringLiteral("No log files yet in ") + q(folder.string()), this);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(q(newest->string())))) {
        showerror(TITLE,
                  QStringLiteral("Could not open logs: no program opens ") + q(newest->string()),
                  this);
    }
}

void ServerManager::notify_available_update(const std::string& client, const std::string& version) {
    // Compares with the version stored on this machine by equality, so any other version is
    // announced. An unreadable record throws; post logs that and no announcement is made.
    if (announced_version() == version) {
        return;
    }
    std::string message = translate_(
        "srv_update_notice",
        "Tarvel Server {version} is available. Open the Manager to download the update.");
    if (const auto at = message.find("{version}"); at != std::string::npos) {
        // The 9 is the length of "{version}". A translation without the placeholder is shown as it
        // stands.
        message.replace(at, 9, version);
    }
    log::info("Update {} announced for {}", version, client);
    if (tray_ != nullptr) {
        tray_->notify(message);
    } else {
        showinfo(TITLE, q(message), this);
    }
    // Stored last, so an exception while telling the user leaves the version open for a later run.
    remember_announced_version(version);
}

void ServerManager::open_update_download() {
    if (!current_update_url_) {
        return;
    }
    // Only the maker's installer on the download host of the settings is opened.
    core::UpdateInfo update;
    try {
        // The bare address is set under a manifest heading, so that parse_manifest can judge it
        // like a downloaded one against the host of download_url. A refusal throws, and what is
        // opened below is the parsed address.
        update = core::parse_manifest("Tarvel_Server:\n" + *current_update_url_,
                                      core::host_name(config_->get("SETTINGS", "download_url")));
    } catch (const std::exception& e) {
        showerror(TITLE, q(std::string(e.what())), this);
        return;
    }
    QDesktopServices::openUrl(QUrl(q(update.download_url)));
}

void ServerManager::remove_client() {
    // Copied, so the question and the removal keep to one client even if the selection changes in
    // between.
    const std::string id = client_id_;
    const bool listed =
        std::any_of(accounts_.begin(), accounts_.end(), [&](const auto& c) { return c.id == id; });
    if (!listed || busy_clients_.contains(id) || dialog_open()) {
        return;
    }
    std::string question = translate_(
        "srv_remove_confirm",
        "Remove client {name}? Its system service will be stopped and removed. Documents, "
        "source folders, backups and saved settings are retained for recovery.");
    if (const auto at = question.find("{name}"); at != std::string::npos) {
        // The 6 is the length of "{name}".
        question.replace(at, 6, display_name(id));
    }
    if (!askyesno(TITLE, q(question), this)) {
        return;
    }
    // Marked busy before the worker starts, so no service action can begin on a client that is
    // being removed.
    set_busy(id, true);
    show_busy_rows();
    refresh_now();
    run_in_background([this, id, program = programs_.server] {
        std::string error;
        try {
            const core::ServiceControl control(program);
            // The worker uses a registry object of its own, as in start_reading, and passes the
            // removal of the service in as a callback.
            core::AccountRegistry().remove(id, [&control](const core::ClientId& client) {
                core::remove_client_service(control, client);
            });
        } catch (const std::exception& e) {
            error = e.what();
        }
        post([this, id, error] {
            set_busy(id, false);
            if (!error.empty()) {
                // After an error the rows are left as they are, and the refresh below shows what
                // state the client is in.
                showerror(TITLE, q(error), this);
            } else {
                reload_clients();
                flash(translate_("srv_client_removed",
                                 "Client removed. Documents and backups were retained."),
                      15);
            }
            refresh_now();
        });
    });
}

void ServerManager::configure_service_account() {
    const bool listed = std::any_of(accounts_.begin(), accounts_.end(),
                                    [&](const auto& c) { return c.id == client_id_; });
    if (!listed) {
        return;
    }
    open_client_service_account(client_id_, core::ServiceControl(programs_.server), flash_line(),
                                this);
}

// The dialog is placed over the one it was opened from. A null over, as when that dialog has
// closed, falls back to the window.
void ServerManager::configure_general_service_account(QWidget* over) {
    show_dialog(general_account_dialog_, [&] {
        return new GeneralServiceAccountDialog(
            core::ServiceControl(programs_.server), flash_line(), [this] { refresh_now(); },
            over != nullptr ? over : this);
    });
}

// Keeps one dialog per slot: a second request brings the open one to the front and does not call
// make. A closed dialog deletes itself, which resets the QPointer, so the next request builds a
// new one with current data.
void ServerManager::show_dialog(QPointer<QDialog>& open, const std::function<QDialog*()>& make) {
    if (open) {
        open->raise();
        open->activateWindow();
        return;
    }
    open = make();
    open->setAttribute(Qt::WA_DeleteOnClose);
    // Not modal, so the window behind it stays usable and goes on refreshing.
    open->setModal(false);
    open->show();
}

// The returned function holds this, so it must not be called after the window is gone; the dialogs
// that receive it have the window as parent.
Flash ServerManager::flash_line() {
    return [this](const QString& text, int seconds) { flash(text.toStdString(), seconds); };
}

// Shows the text at once instead of at the next refresh. A new message replaces the old one
// together with its end time, so a long progress text gives way to its result.
void ServerManager::flash(const std::string& text, int seconds) {
    flash_text_ = text;
    flash_until_ = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    set_label(label("flash"), flash_text_);
}

// Window -----------------------------------------------------------------------------

void ServerManager::show_window() {
    // show() alone would leave a minimised window minimised.
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
    // A window manager may ignore raise and activateWindow, so the window is kept on top for 200
    // milliseconds to bring it forward. Changing a window flag hides the window, hence the show()
    // after both changes.
    setWindowFlag(Qt::WindowStaysOnTopHint, true);
    show();
    QTimer::singleShot(200, this, [this] {
        setWindowFlag(Qt::WindowStaysOnTopHint, false);
        show();
    });
}

void ServerManager::hide_window() {
    // Without a tray icon a hidden window could not be brought back from the desktop, so closing
    // it ends the program.
    if (tray_ == nullptr) {
        quit();
        return;
    }
    hide();
    // The hint is given once per run, at the first time the window is hidden.
    if (!told_about_tray_) {
        told_about_tray_ = true;
        tray_->notify(translate_("srv_hidden_to_tray",
                                 "Server Manager is still available in the notification area. The "
                                 "service keeps uploading either way."));
    }
}

// Ends the event loop; the destructor does the joining of workers afterwards. closing_ is set
// first, so results that still arrive start no new reading.
void ServerManager::quit() {
    closing_ = true;
    if (tray_ != nullptr) {
        tray_->hide();
    }
    hide();
    QCoreApplication::quit();
}

// The event is refused in every case, so Qt does not close the window itself; hide_window decides
// between hiding and quitting.
void ServerManager::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide_window();
}

}  // namespace tarvel::manager
