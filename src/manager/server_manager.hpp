#pragma once
// The Server Manager's main window: a header with the machine-wide state, one overview
// row per client and the card of the selected client, refreshed every two seconds from
// a reading made off the UI thread. Only the UI thread touches the widgets and the
// fields below; workers hand their results back through post.
#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/clients/account_registry.hpp"
#include "core/runtime/config.hpp"
#include "manager/dashboard_reading.hpp"
#include "manager/dashboard_view.hpp"
#include "manager/dialogs/service_account_dialogs.hpp"

class QDialog;
class QLabel;
class QProcess;
class QPushButton;
class QGridLayout;
class QScrollArea;
class QTemporaryDir;
class QTimer;
class QVBoxLayout;

namespace tarvel::manager {

class ManagerTray;

inline constexpr int REFRESH_MS = 2000;
inline constexpr int FLASH_SECONDS = 6;

// The executables the window starts: the one that services run, and the one that runs
// the sign-in and sign-out dialogs.
struct ManagerPrograms {
    std::filesystem::path server;
    std::filesystem::path dialogs;
};

class ServerManager : public QMainWindow {
  public:
    ServerManager(bool start_hidden, ManagerPrograms programs);
    ~ServerManager() override;

    // Runs the function on the UI thread, after what was posted before it; the only way
    // another thread may affect the window.
    void post(std::function<void()> function);
    void show_window();
    void hide_window();
    void quit();

    // One refresh now (after the one under way, if any).
    void refresh_now();
    void select_client(const std::string& id);

    void service_action(std::string_view action, std::optional<std::string> client = {});
    void send_command(std::string_view request);
    void sign_in_or_out();
    // "Update folders": the running engine's request, or the manager's own update with
    // its counts flashed while the service does not run.
    void update_folders();
    void toggle_schedule();
    void open_upload_folder();
    void open_logs();
    void open_update_download();
    void flash(const std::string& text, int seconds = FLASH_SECONDS);
    // The service account of the selected client, and the general one over the dialog
    // it is opened from.
    void configure_service_account();
    // Asks first, then stops and deletes the selected client's service and drops it from
    // the registry on a worker; its data and upload folders stay.
    void remove_client();
    void configure_general_service_account(QWidget* over);
    // The open dialog of a kind comes to the front; otherwise a new one, not modal, that
    // deletes itself when closed.
    void show_dialog(QPointer<QDialog>& open, const std::function<QDialog*()>& make);

    // For the dialogs and the tests: the widgets by their text key, the rows, the state.
    QPushButton* button(std::string_view name) const;
    QLabel* label(std::string_view name) const;
    struct RowWidgets {
        // Clicked like a button; wraps a long name.
        QLabel* name = nullptr;
        QLabel* state = nullptr;
        QLabel* total = nullptr;
        QLabel* last_cycle = nullptr;
        QPushButton* start = nullptr;
        QPushButton* stop = nullptr;
        QPushButton* actions = nullptr;
    };
    const std::map<std::string, RowWidgets>& client_rows() const { return client_rows_; }
    const std::string& client_id() const { return client_id_; }
    const std::vector<core::ClientRecord>& accounts() const { return accounts_; }
    bool dialog_open() const;
    ManagerTray* tray() const { return tray_; }
    // Refreshes applied so far, each a reading of the client selected when it was applied.
    int refresh_count() const { return refresh_count_; }
    // Reloads the registry and rebuilds the rows, after a client was added or removed.
    void reload_clients();
    const core::TranslateFn& translator() const { return translate_; }

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    // The settings of the first client whose user.ini reads, for the window's texts;
    // the program's defaults when none does. Each one that does not read is told in an
    // error box once the window is up.
    std::unique_ptr<core::ConfigFact> open_window_settings();
    void add_client_from_window();
    void build();
    // The dialogs behind "General settings", "SMTP / SNMP", "Folders", "Add client".
    void connect_dialogs();
    QWidget* build_header();
    QWidget* build_overview();
    QWidget* build_card();
    void build_client_rows();
    void schedule_refresh();
    void start_reading();
    void apply(const DashboardReading& reading);
    void apply_rows(const DashboardView& view);
    void apply_card(const DashboardView& view);
    void apply_updates(const DashboardView& view);
    void notify_available_update(const std::string& client, const std::string& version);
    void run_in_background(std::function<void()> work);
    void client_actions(const std::string& id);
    QPushButton* make_button(std::string_view name, const QString& text, bool primary = false);
    QLabel* make_label(std::string_view name, const QString& text, int points, bool bold,
                       const char* colour);
    std::string display_name(const std::string& id) const;
    void set_busy(const std::string& target, bool busy);
    // The rows at once from the last reading, so that a client just made busy says so.
    void show_busy_rows();
    QString tr_text(std::string_view key, std::string_view fallback) const;
    // The flash for the dialogs.
    Flash flash_line();

    ManagerPrograms programs_;
    core::AccountRegistry registry_;
    std::vector<core::ClientRecord> accounts_;
    std::string client_id_;
    // The settings of the client selected at start, whose translations the window
    // keeps, and those of the selected client.
    std::unique_ptr<core::ConfigFact> config_;
    std::unique_ptr<core::ConfigFact> selected_config_;
    std::unique_ptr<QTemporaryDir> defaults_folder_;
    QStringList startup_errors_;
    std::filesystem::path legacy_root_;
    core::TranslateFn translate_;
    QPointer<QProcess> dialog_proc_;
    QPointer<QDialog> general_dialog_;
    QPointer<QDialog> client_dialog_;
    QPointer<QDialog> folders_dialog_;
    QPointer<QDialog> general_account_dialog_;
    std::set<std::string> busy_clients_;
    std::map<std::string, RowWidgets> client_rows_;
    // The result of a row's last service action, shown in its status for a while.
    struct RowResult {
        std::string text;
        std::string colour;
        std::chrono::steady_clock::time_point until;
    };
    std::map<std::string, RowResult> row_results_;
    std::string flash_text_;
    std::chrono::steady_clock::time_point flash_until_;
    bool closing_ = false;
    bool told_about_tray_ = false;
    std::set<std::pair<std::string, std::string>> update_popups_seen_;
    bool needs_signin_ = true;
    std::optional<std::string> current_update_url_;
    std::optional<DashboardReading> last_reading_;
    std::shared_ptr<DashboardReader> reader_;
    bool reading_ = false;
    bool read_again_ = false;
    int refresh_count_ = 0;

    std::map<std::string, QPushButton*, std::less<>> buttons_;
    std::map<std::string, QLabel*, std::less<>> labels_;
    QScrollArea* scroll_ = nullptr;
    QWidget* card_widget_ = nullptr;
    QGridLayout* rows_grid_ = nullptr;
    QLabel* dot_ = nullptr;
    QTimer* refresh_timer_ = nullptr;
    ManagerTray* tray_ = nullptr;

    struct Worker {
        std::shared_ptr<std::atomic<bool>> done;
        std::jthread thread;
    };
    std::mutex workers_mutex_;
    std::list<Worker> workers_;
};

}  // namespace tarvel::manager
