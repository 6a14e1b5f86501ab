/*
 * Builds a tabbed form over the monitoring sections of one settings file, a client's or the
 * application's own, and either saves it or sends a trial mail from it. The constructor loads the
 * file once into stored_, build_page makes the widgets of each section and records them in pages_,
 * and collect() turns them back into sections for both save() and send_test(). stored_ is needed
 * after loading because it supplies the secrets the form does not show. The trial mail leaves on
 * its own thread, and its result comes back through the event loop to test_finished().
 */
#include "manager/dialogs/monitoring_dialog.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "core/clients/service_control.hpp"
#include "core/monitoring/error_mail.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "core/runtime/protected_secret.hpp"
#include "manager/colours.hpp"
#include "manager/dialogs/dialog_frame.hpp"
#include "manager/dialogs/dialog_texts.hpp"
#include "manager/dialogs/message_dialogs.hpp"
#include "manager/dialogs/wrapped_label.hpp"

namespace tarvel::manager {

namespace ms = core::monitoring_settings;

namespace {

// Text fields are filled from the stored value, Masked ones are left blank, and Choice becomes a
// combo box.
enum class Control { Text, Masked, Choice };

// The key does three jobs: it finds the stored value, indexes the page's fields and names the
// entry that collect() writes. It must therefore match the settings file exactly.
struct FieldSpec {
    const char* key;
    const char* english;
    const char* dutch;
    Control control;
    // Read for Choice controls only. The options are shown and stored as they stand, so
    // translating them would change what is written to the file.
    std::vector<const char*> choices;
};

const std::vector<const char*> FLAG_CHOICES{"true", "false"};

// Each section's keys in the order of their defaults, with caption and control.
const std::map<std::string, std::vector<FieldSpec>, std::less<>>& field_specs() {
    // Built on the first call and reused afterwards. build_page looks sections up with at(), so a
    // new tab needs an entry here or opening the dialog throws.
    static const std::map<std::string, std::vector<FieldSpec>, std::less<>> specs{
        {"SMTP",
         {{"host",
           "Server / listen IPv4 address",
           "Server / luisteradres (IPv4)",
           Control::Text,
           {}},
          {"port", "Port", "Poort", Control::Text, {}},
          {"security",
           "Connection security",
           "Verbindingsbeveiliging",
           Control::Choice,
           {"starttls", "tls", "relay"}},
          {"username", "Username", "Gebruikersnaam", Control::Text, {}},
          {"password", "Password", "Wachtwoord", Control::Masked, {}},
          {"sender", "Sender email", "Afzender", Control::Text, {}},
          {"recipients",
           "Recipients (comma separated)",
           "Ontvangers (komma gescheiden)",
           Control::Text,
           {}},
          {"interval_seconds",
           "Minimum email interval (seconds)",
           "Minimaal mailinterval (seconden)",
           Control::Text,
           {}},
          {"notify_updates", "Email when a newer version is available",
           "Mail bij een nieuwere versie", Control::Choice, FLAG_CHOICES}}},
        {"SNMP",
         {{"host",
           "Server / listen IPv4 address",
           "Server / luisteradres (IPv4)",
           Control::Text,
           {}},
          {"port", "Port", "Poort", Control::Text, {}},
          {"username", "Username", "Gebruikersnaam", Control::Text, {}},
          {"auth_password",
           "SHA-256 authentication password",
           "SHA-256-authenticatiewachtwoord",
           Control::Masked,
           {}},
          {"priv_password",
           "AES-128 privacy password",
           "AES-128-versleutelingswachtwoord",
           Control::Masked,
           {}},
          {"allowed_hosts",
           "Zabbix IPs / CIDRs (comma separated)",
           "Zabbix-IP-adressen / CIDR (komma gescheiden)",
           Control::Text,
           {}},
          {"oid_root", "OID subtree", "OID-subboom", Control::Text, {}}}},
        {"REPORT",
         {{"time",
           "Report time HH:MM (server local time)",
           "Rapportagetijd HH:MM (servertijd)",
           Control::Text,
           {}},
          {"recipients",
           "Recipients (comma separated)",
           "Ontvangers (komma gescheiden)",
           Control::Text,
           {}},
          {"include_document_names", "Include delivered document names",
           "Verzonden documentnamen opnemen", Control::Choice, FLAG_CHOICES}}},
        {"METRICS",
         {{"host",
           "Server / listen IPv4 address",
           "Server / luisteradres (IPv4)",
           Control::Text,
           {}},
          {"port", "Port", "Poort", Control::Text, {}},
          {"allowed_hosts",
           "Prometheus IPs / CIDRs (comma separated)",
           "Prometheus-IP-adressen / CIDR (komma gescheiden)",
           Control::Text,
           {}}}},
    };
    return specs;
}

// Decides whether collect() protects a value, independently of Control::Masked, which only governs
// the display. A new masked field must also be in SECRET_KEYS, or it would be written trimmed and
// unprotected.
bool is_secret(std::string_view key) {
    return std::find(ms::SECRET_KEYS.begin(), ms::SECRET_KEYS.end(), key) != ms::SECRET_KEYS.end();
}

// A missing section and a missing key both give an empty text, so callers cannot tell an absent
// value from a blank one.
std::string value_of(const ms::Sections& sections, const std::string& section,
                     const std::string& key) {
    const auto found = sections.find(section);
    if (found == sections.end()) {
        return {};
    }
    const auto value = found->second.find(key);
    return value == found->second.end() ? std::string() : value->second;
}

// Gives the spelling that build_page compares with when it sets the check boxes.
std::string flag(bool on) {
    return on ? "true" : "false";
}

// The selected client's language setting, read without creating anything.
bool dutch_for(const std::string& client) {
    // A missing setting, an unreadable file or a value other than exactly "nl" all lead to
    // English, so a broken settings file does not stop the dialog here.
    try {
        const auto stored =
            core::IniDocument::load(core::get_server_data_dir(core::ClientId(client)) / "user.ini");
        return stored.get("SETTINGS", "language").value_or("") == "nl";
    } catch (const std::exception&) {
        return false;
    }
}

struct Hint {
    const char* english;
    const char* dutch;
};

}  // namespace

// Names only the kind of failure, not the exception's message. It is a free function taking the
// language as an argument because the mail thread calls it, possibly after the dialog has gone.
QString test_failure_text(const std::exception& error, bool dutch) {
    return QString::fromUtf8(dutch ? "SMTP-test mislukt: " : "SMTP test failed: ") +
           QString::fromStdString(error_kind(error));
}

// Without a client the dialog edits the general settings. selected_client then still matters, but
// only for the language of the texts.
MonitoringDialog::MonitoringDialog(std::optional<std::string> client,
                                   const std::string& selected_client, Actions actions,
                                   QWidget* parent)
    : QDialog(parent),
      client_(std::move(client)),
      dutch_(dutch_for(selected_client)),
      actions_(std::move(actions)) {
    set_password_character(*this, QLatin1Char('*'));
    // The file chosen here is also the one that save() writes and that send_test() passes on for a
    // client.
    path_ = client_ ? core::get_server_data_dir(core::ClientId(*client_)) / "user.ini"
                    : core::application_settings::settings_path();
    // If loading throws, the exception leaves the constructor and no dialog appears, so there is
    // no form that could overwrite a file it failed to read.
    stored_ = ms::load(path_);
    const QString name = client_ ? QString::fromStdString(client_name(*client_))
                                 : text("General settings", "Algemene instellingen");
    display_name_ = name.toStdString();
    resize(850, 810);
    QVBoxLayout* body = decorate(*this, name,
                                 text("Notifications, SNMPv3 and daily delivery reports.",
                                      "Meldingen, SNMPv3 en dagelijkse verzendrapporten."));
    setWindowTitle(QStringLiteral("Monitoring \u2014 ") + name);

    tabs_ = new QTabWidget(this);
    tabs_->addTab(build_page("SMTP", QStringLiteral("SMTP")), QStringLiteral("SMTP"));
    tabs_->addTab(build_page("SNMP", QStringLiteral("SNMPv3")), QStringLiteral("SNMPv3"));
    const QString report = text("Daily report", "Dagrapport");
    tabs_->addTab(build_page("REPORT", report), report);
    // The monitor service's endpoint has no client level.
    if (!client_) {
        tabs_->addTab(build_page(ms::METRICS_SECTION, QStringLiteral("Metrics")),
                      QStringLiteral("Metrics"));
    }
    auto* tab_row = new QVBoxLayout;
    tab_row->setContentsMargins(16, 12, 16, 12);
    tab_row->addWidget(tabs_);
    body->addLayout(tab_row, 1);

    result_ = new QLabel(this);
    result_->setWordWrap(true);
    result_->setMaximumWidth(710);
    result_->setProperty("tone", "muted");
    auto* result_row = new QHBoxLayout;
    result_row->setContentsMargins(22, 0, 22, 0);
    result_row->addWidget(result_);
    body->addLayout(result_row);

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(22, 12, 22, 18);
    footer->setSpacing(8);
    // Exists for the general settings only; in a client's dialog service_account_ stays null.
    if (!client_) {
        service_account_ =
            new QPushButton(text("General service account", "Algemeen serviceaccount"), this);
        service_account_->setAutoDefault(false);
        connect(service_account_, &QPushButton::clicked, this, [this] {
            if (actions_.general_service_account) {
                actions_.general_service_account();
            }
        });
        footer->addWidget(service_account_);
    }
    footer->addStretch(1);
    close_ = new QPushButton(text("Close", "Sluiten"), this);
    // Like the other push buttons made here, this one is not auto-default, so Enter in a field
    // does not save, close or send a mail.
    close_->setAutoDefault(false);
    // Closing rejects the dialog and drops what was typed without asking, as the fields are read
    // only by save() and send_test().
    connect(close_, &QPushButton::clicked, this, &QDialog::reject);
    footer->addWidget(close_);
    save_ = new QPushButton(text("Save", "Opslaan"), this);
    save_->setAutoDefault(false);
    connect(save_, &QPushButton::clicked, this, &MonitoringDialog::save);
    footer->addWidget(save_);
    body->addLayout(footer);

    // The first state has to be applied by hand, because build_page ticks the inherit boxes before
    // it connects their signal. It must follow the building of the tabs: pages_.at() throws for a
    // section that has no page.
    for (const std::string_view section : ms::SECTION_NAMES) {
        apply_inheritance(section);
    }
}

QString MonitoringDialog::text(const char* english, const char* dutch) const {
    return QString::fromUtf8(dutch_ ? dutch : english);
}

// Lays the page out in a two-column grid, with row as the next free line: the check boxes first,
// then a caption and control per field, the hints and, for SMTP, the test button. section is the
// key in the settings, while title is only shown.
QWidget* MonitoringDialog::build_page(std::string_view section, const QString& title) {
    const std::string name(section);
    Page& page = pages_[name];
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* content = new QWidget(scroll);
    content->setObjectName(QStringLiteral("monitoring_page"));
    // Fields of an inheriting section read as greyed out, not only by their text.
    content->setStyleSheet(QStringLiteral("#monitoring_page { background: %1; } "
                                          "QLineEdit:disabled { background: %2; }")
                               .arg(QString::fromLatin1(dialog_colour::BG),
                                    QString::fromLatin1(dialog_colour::SURFACE)));
    auto* grid = new QGridLayout(content);
    grid->setContentsMargins(16, 16, 16, 16);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    grid->setColumnStretch(1, 1);
    int row = 0;

    // The general settings have nothing to inherit from, so there page.inherit stays null.
    // apply_inheritance() and collect() both read that as not inheriting.
    if (client_) {
        page.inherit =
            new QCheckBox(text("Use general settings", "Algemene instellingen gebruiken"), content);
        page.inherit->setChecked(value_of(stored_, name, "inherit") == "true");
        // name is captured by value because the signal fires long after this method has returned.
        connect(page.inherit, &QCheckBox::toggled, this, [this, name] { apply_inheritance(name); });
        grid->addWidget(page.inherit, row++, 0, 1, 2);
    }
    // The word order differs between the languages: "SMTP inschakelen" against "Enable SMTP".
    page.enable = new QCheckBox(
        dutch_ ? title + QStringLiteral(" inschakelen") : QStringLiteral("Enable ") + title,
        content);
    page.enable->setChecked(value_of(stored_, name, "enabled") == "true");
    grid->addWidget(page.enable, row++, 0, 1, 2);

    for (const FieldSpec& field : field_specs().at(name)) {
        QString caption = text(field.english, field.dutch);
        if (is_secret(field.key)) {
            caption += text(" (blank = keep saved)", " (leeg = opgeslagen behouden)");
        }
        auto* label = new QLabel(caption, content);
        QWidget* control = nullptr;
        const std::string stored = value_of(stored_, name, field.key);
        if (field.control == Control::Choice) {
            auto* choice = new QComboBox(content);
            for (const char* option : field.choices) {
                choice->addItem(QString::fromLatin1(option));
            }
            // Selects the option with exactly this text. If none matches, the first one stays
            // selected: an empty "security" shows "starttls", and saving would then write that.
            choice->setCurrentText(QString::fromStdString(stored));
            control = choice;
        } else {
            auto* edit = new QLineEdit(content);
            // The stored secret is not put into the field. A blank field tells collect() to keep
            // what is stored, which is what the caption's addition promises.
            if (field.control == Control::Masked) {
                edit->setEchoMode(QLineEdit::Password);
            } else {
                edit->setText(QString::fromStdString(stored));
            }
            control = edit;
        }
        label->setBuddy(control);
        grid->addWidget(label, row, 0);
        // row advances only here, after the caption, so that both land on the same line of the
        // grid.
        grid->addWidget(control, row++, 1);
        page.fields.emplace(field.key, control);
    }

    static const std::map<std::string, std::vector<Hint>, std::less<>> hints{
        {"SMTP",
         {{"Only ERROR/CRITICAL records are emailed. TLS certificates are checked.",
           "Alleen ERROR/CRITICAL-regels worden gemaild. TLS-certificaten worden gecontroleerd."},
          {"Use relay only with an authorised mail relay; it sends without TLS or login.",
           "Gebruik relay alleen voor een toegestane mailrelay; zonder TLS of aanmelding."},
          {"Test sends one email using this Manager process. Save to apply to the service.",
           "Test verstuurt \u00e9\u00e9n mail vanuit de Manager. Opslaan activeert dit voor de "
           "service."}}},
        {"SNMP client",
         {{"Read-only SNMPv3 authPriv: SHA-256 / AES-128. Use a unique UDP port per client.",
           "Alleen-lezen SNMPv3 authPriv: SHA-256 / AES-128. Gebruik per client een eigen "
           "UDP-poort."},
          {"Allow this UDP port in your firewall only from the monitoring server.",
           "Sta de UDP-poort in de firewall alleen toe vanaf de monitoringserver."},
          {"Default OID is experimental; configure your assigned enterprise subtree for "
           "production.",
           "De standaard-OID is experimenteel; stel je eigen enterprise-subboom in voor "
           "productie."},
          {"See docs/monitoring.md for OIDs and Zabbix examples.",
           "Zie docs/monitoring.md voor OIDs en Zabbix-voorbeelden."}}},
        {"SNMP general",
         {{"One central read-only SNMPv3 endpoint exposes application totals and a row per "
           "client.",
           "E\u00e9n centraal alleen-lezen SNMPv3-adres toont applicatietotalen en gegevens per "
           "client."},
          {"Use a separate port for any client override. See docs/monitoring.md for the table "
           "OIDs.",
           "Gebruik een aparte poort voor clientafwijkingen. Zie docs/monitoring.md voor de "
           "tabel-OIDs."}}},
        {"METRICS",
         {{"OpenMetrics for Prometheus at /metrics over plain HTTP: application totals and a "
           "series per client, no secrets.",
           "OpenMetrics voor Prometheus op /metrics via gewoon HTTP: applicatietotalen en een "
           "reeks per client, zonder geheimen."},
          {"Allow this TCP port in your firewall only from the Prometheus server. See "
           "docs/monitoring.md for a scrape job and alert rules.",
           "Sta de TCP-poort in de firewall alleen toe vanaf de Prometheus-server. Zie "
           "docs/monitoring.md voor een scrape-job en alertregels."}}},
        {"REPORT",
         {{"Sends yesterday\u2019s recorded deliveries at the configured time. Blank recipients "
           "use SMTP recipients.",
           "Verstuurt de geregistreerde leveringen van gisteren op de ingestelde tijd. Lege "
           "ontvangers gebruiken SMTP-ontvangers."},
          {"When using general SMTP, client reports are sent by the central service even while "
           "the client is stopped.",
           "De centrale service verstuurt dagrapporten ook wanneer een client gestopt is."},
          {"Document names may contain personal information; include them only for intended "
           "recipients.",
           "Documentnamen kunnen persoonsgegevens bevatten; neem ze alleen op voor de bedoelde "
           "ontvangers."}}},
    };
    // Only SNMP has separate hints for the two kinds of dialog: a client gets "SNMP client" and
    // the general settings "SNMP general", while "REPORT" is its own key. The lookup below throws
    // for a key without hints.
    const std::string hint_key = name == "SNMP" ? (client_ ? "SNMP client" : "SNMP general") : name;
    QStringList lines;
    for (const Hint& hint : hints.at(hint_key)) {
        lines.append(text(hint.english, hint.dutch));
    }
    auto* hint = new WrappedLabel(lines.join(QLatin1Char('\n')), content);
    hint->setMaximumWidth(680);
    hint->setProperty("tone", "muted");
    grid->addWidget(hint, row++, 0, 1, 2);

    if (name == "SMTP") {
        test_ = new QPushButton(text("Send test email", "Testmail versturen"), content);
        test_->setAutoDefault(false);
        connect(test_, &QPushButton::clicked, this, &MonitoringDialog::send_test);
        grid->addWidget(test_, row++, 0, 1, 2, Qt::AlignLeft);
    }
    // row is now the first unused line. Giving it the stretch lets it take the spare height, so
    // the fields stay together at the top.
    grid->setRowStretch(row, 1);
    // The scroll area takes ownership of the content. Qt wants the content's layout to be in place
    // before this call, or the page may not show.
    scroll->setWidget(content);
    return scroll;
}

// Null in the general settings. Asking for a section without a page, such as the metrics in a
// client's dialog, throws.
QCheckBox* MonitoringDialog::inherit_box(std::string_view section) const {
    return pages_.at(std::string(section)).inherit;
}

QCheckBox* MonitoringDialog::enable_box(std::string_view section) const {
    return pages_.at(std::string(section)).enable;
}

// An unknown key gives null, whereas an unknown section throws.
QWidget* MonitoringDialog::field(std::string_view section, std::string_view key) const {
    const auto& fields = pages_.at(std::string(section)).fields;
    const auto found = fields.find(key);
    return found == fields.end() ? nullptr : found->second;
}

// Greys out a section that follows the general settings. The inherit box itself stays enabled so
// that the choice can be undone, and the values remain in the fields, ready for when it is.
void MonitoringDialog::apply_inheritance(std::string_view section) {
    const Page& page = pages_.at(std::string(section));
    const bool own = page.inherit == nullptr || !page.inherit->isChecked();
    page.enable->setEnabled(own);
    for (const auto& [key, control] : page.fields) {
        control->setEnabled(own);
    }
}

// Reads disabled fields too, so a client's own values survive in the file while a section
// inherits. Nothing is checked here; the callers validate the result.
ms::Sections MonitoringDialog::collect() const {
    ms::Sections sections;
    for (const auto& [name, page] : pages_) {
        ms::Section& section = sections[name];
        section["enabled"] = flag(page.enable->isChecked());
        // The metrics section gets no "inherit" entry. For the other sections the general settings
        // write "false", since they have no box to tick.
        if (name != ms::METRICS_SECTION) {
            section["inherit"] = flag(page.inherit != nullptr && page.inherit->isChecked());
        }
        for (const auto& [key, control] : page.fields) {
            if (auto* choice = qobject_cast<QComboBox*>(control)) {
                section[key] = choice->currentText().toStdString();
                continue;
            }
            // Relies on build_page making nothing but combo boxes and line edits; another kind of
            // control would make this cast null.
            const QString typed = qobject_cast<QLineEdit*>(control)->text();
            // A blank secret takes over the stored value unchanged, as that is already in its
            // protected form and must not be protected twice. A typed one is not trimmed, because
            // spaces may belong to a password.
            if (is_secret(key)) {
                section[key] = typed.isEmpty() ? value_of(stored_, name, key)
                                               : core::protect(typed.toStdString());
            } else {
                // Stray spaces around pasted values are dropped, so " 25 " is stored as "25".
                section[key] = typed.trimmed().toStdString();
            }
        }
    }
    return sections;
}

// Both checks come before the write, so input they refuse leaves the file as it was. After a
// failure the dialog stays open with everything typed still in place.
void MonitoringDialog::save() {
    try {
        const ms::Sections sections = collect();
        ms::validate(sections, true, client_.has_value());
        ms::check_endpoint(sections, client_);
        ms::save(path_, sections);
    } catch (const std::exception& e) {
        showerror(QStringLiteral("Monitoring"), QString::fromUtf8(e.what()), this);
        return;
    }
    if (actions_.flash) {
        actions_.flash(text("Monitoring saved. The running service reloads it automatically.",
                            "Monitoring opgeslagen. De actieve service leest dit automatisch "
                            "opnieuw in."),
                       15);
    }
    accept();
}

// Tests the form as it stands, unsaved changes included, and writes nothing to the settings file.
// Input is checked here on the GUI thread, so a mistake shows up in a box before any thread
// starts.
void MonitoringDialog::send_test() {
    ms::Section smtp;
    try {
        ms::Sections sections = collect();
        if (client_) {
            sections = ms::effective(path_, sections);
        }
        sections.erase(std::string(ms::METRICS_SECTION));
        // Forces SMTP on and the other two off in this local copy only, so a mail can be tried
        // before its check box is ticked. The boxes on screen keep their state.
        sections["SMTP"]["enabled"] = "true";
        sections["SNMP"]["enabled"] = "false";
        sections["REPORT"]["enabled"] = "false";
        smtp = ms::validate(sections).at("SMTP");
    } catch (const std::exception& e) {
        showerror(QStringLiteral("SMTP"), QString::fromUtf8(e.what()), this);
        return;
    }
    // Stays disabled until test_finished(), which keeps a second test from starting in the same
    // dialog while one is under way.
    test_->setEnabled(false);
    result_->setText(text("Sending test email\u2026", "Testmail wordt verstuurd\u2026"));

    const std::string body = "Tarvel Server SMTP test\nClient: " + display_name_ +
                             "\nThis email was explicitly requested using the SMTP test button.";
    // The general settings have no client identifier, so the monitor's own stands in for it.
    const std::string client = client_.value_or(std::string(core::MONITOR_CLIENT));
    const QString accepted =
        text("Test email accepted by the SMTP server. Check the recipient mailbox.",
             "Testmail geaccepteerd door de SMTP-server. Controleer de mailbox.");
    // The dialog may be closed while the mail is under way; its result is then dropped.
    QPointer<MonitoringDialog> dialog(this);
    // The thread holds copies of everything it needs and does not look inside the dialog, which is
    // why the success text and the language were fetched beforehand. It is detached so that
    // closing the dialog does not wait for the mail server.
    std::thread([dialog, smtp, body, client, accepted, dutch = dutch_] {
        QString result = accepted;
        try {
            core::send_mail(smtp, body, core::MailKind{.test = true}, client);
        } catch (const std::exception& e) {
            // The failure has to be caught within the thread, since an exception escaping a thread
            // function ends the whole process.
            result = test_failure_text(e, dutch);
        }
        // Posts the result to the GUI thread, as widgets may only be touched there. The
        // application object is the receiver because the dialog may no longer exist.
        QMetaObject::invokeMethod(
            qApp,
            [dialog, result] {
                // Tested on the GUI thread, where the dialog is also destroyed, so it cannot
                // vanish between this test and the call.
                if (dialog) {
                    dialog->test_finished(result);
                }
            },
            Qt::QueuedConnection);
    }).detach();
}

// Runs for success and failure alike, so the button always comes back while the dialog is open.
// The parameter hides the text() method here.
void MonitoringDialog::test_finished(const QString& text) {
    test_->setEnabled(true);
    result_->setText(text);
}

}  // namespace tarvel::manager
