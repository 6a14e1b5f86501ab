#pragma once
// The monitoring settings of one client or of the whole machine: error mail (SMTP), the
// read-only SNMPv3 agent (SNMP) and the daily delivery report (REPORT), one tab each,
// with inheritance from the general settings, and for the whole machine the metrics
// endpoint (METRICS); saving, and a test mail sent from this process on a worker
// thread.
#include <QDialog>
#include <QString>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/monitoring/monitoring_settings.hpp"

class QCheckBox;
class QLabel;
class QPushButton;
class QTabWidget;

namespace tarvel::manager {

class MonitoringDialog : public QDialog {
  public:
    struct Actions {
        // The window's flash line: a text for some seconds.
        std::function<void(const QString& text, int seconds)> flash;
        // Opens the general service account dialog (general mode only).
        std::function<void()> general_service_account;
    };

    // client: whose user.ini it edits; none for the machine-wide settings.ini. The
    // texts follow the language of selected_client, in both modes.
    MonitoringDialog(std::optional<std::string> client, const std::string& selected_client,
                     Actions actions, QWidget* parent = nullptr);

    bool dutch() const { return dutch_; }
    QTabWidget* tabs() const { return tabs_; }
    // None in general mode.
    QCheckBox* inherit_box(std::string_view section) const;
    QCheckBox* enable_box(std::string_view section) const;
    // The QLineEdit or QComboBox of the key.
    QWidget* field(std::string_view section, std::string_view key) const;
    QPushButton* save_button() const { return save_; }
    QPushButton* close_button() const { return close_; }
    QPushButton* test_button() const { return test_; }
    // None in client mode.
    QPushButton* service_account_button() const { return service_account_; }
    QLabel* result_line() const { return result_; }

    // The form as save and test take it: typed secrets protected, blank ones kept.
    core::monitoring_settings::Sections collect() const;

  private:
    struct Page {
        QCheckBox* inherit = nullptr;
        QCheckBox* enable = nullptr;
        std::map<std::string, QWidget*, std::less<>> fields;
    };

    QString text(const char* english, const char* dutch) const;
    QWidget* build_page(std::string_view section, const QString& title);
    void apply_inheritance(std::string_view section);
    void save();
    void send_test();
    void test_finished(const QString& text);

    std::optional<std::string> client_;
    std::string display_name_;
    std::filesystem::path path_;
    bool dutch_ = false;
    Actions actions_;
    core::monitoring_settings::Sections stored_;
    std::map<std::string, Page, std::less<>> pages_;
    QTabWidget* tabs_ = nullptr;
    QPushButton* save_ = nullptr;
    QPushButton* close_ = nullptr;
    QPushButton* test_ = nullptr;
    QPushButton* service_account_ = nullptr;
    QLabel* result_ = nullptr;
};

// The kind of a failed test mail for the result line: the error's kind name only.
QString test_failure_text(const std::exception& error, bool dutch);

}  // namespace tarvel::manager
