/*
 * Builds the error mailer and SNMP agent from the client's validated settings, swaps them on
 * reload, and answers status and metric requests from their states. A reload closes the running
 * pair, applies the settings into a bundle, then installs and starts the new pair; the mailer's
 * carried counts pass from one to the next through a member. Metrics join three sources: the
 * engine's status record, the companion's own status and the upload statistics on disk. One mutex
 * guards the shared fields and is released before components start or stop, because the agent
 * calls back for metrics that need the same mutex. Update notices go out on a separate thread.
 */
#include "core/monitoring/service_monitoring.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "core/monitoring/error_journal.hpp"
#include "core/monitoring/monitoring_settings.hpp"
#include "core/monitoring/redaction.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/edition.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/upload_statistics.hpp"
#include "net/smtp_client.hpp"
#include "platforms/base/time_zone.hpp"
#include "snmp/snmp_agent.hpp"

namespace tarvel::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using std::chrono::system_clock;

namespace {

// Reported as the heartbeat's age when the record has no readable heartbeat. At 2147483647 it can
// never pass the 60-second health test.
constexpr std::int64_t NO_HEARTBEAT = std::numeric_limits<std::int32_t>::max();
constexpr double HEALTHY_HEARTBEAT_SECONDS = 60;

std::int64_t unix_seconds(system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// "2024-05-14T09:30:12" as the status record writes its local times.
std::optional<LocalTime> status_time(const json& value) {
    // A missing or null time arrives here as a non-string and becomes no time, not an error.
    if (!value.is_string()) {
        return std::nullopt;
    }
    return parse_iso_timestamp(value.get<std::string>());
}

// Only a JSON true counts: a missing member, the number 1 and the text "true" all give false.
bool flag(const json& record, std::string_view key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_boolean() && found->get<bool>();
}

std::int64_t number(const json& record, std::string_view key) {
    // Callers pass members that may be null, such as a last cycle that has not happened yet; these
    // count as 0.
    if (!record.is_object()) {
        return 0;
    }
    const auto found = record.find(key);
    return found != record.end() && found->is_number() ? found->get<std::int64_t>() : 0;
}

std::string text(const json& record, std::string_view key, std::string fallback) {
    if (!record.is_object()) {
        return fallback;
    }
    const auto found = record.find(key);
    return found != record.end() && found->is_string() ? found->get<std::string>() : fallback;
}

bool has_text(const json& record, std::string_view key) {
    const auto found = record.find(key);
    return found != record.end() && found->is_string() && !found->get<std::string>().empty();
}

// The sign-in token and every stored password of the sections, in clear.
std::vector<std::string> secrets_of(const monitoring_settings::Sections& sections,
                                    const std::string& token) {
    std::vector<std::string> secrets{token};
    const std::vector<std::string> passwords = monitoring_settings::revealed_secrets(sections);
    secrets.insert(secrets.end(), passwords.begin(), passwords.end());
    return secrets;
}

}  // namespace

// Carries one configuration from apply to install. Since apply fills it without changing a member,
// settings that are refused there leave no half-replaced state.
struct ServiceMonitoring::Applied {
    monitoring_settings::Sections sections;
    std::vector<std::string> secrets;
    fs::path base_path;
    MailerJournal journal;
    std::shared_ptr<snmp::SnmpAgent> agent;
};

// The start time is read from clock_, so clock_ must stay declared before started_ in the class.
// Settings that fail to apply do not make construction fail on that account: reload turns the
// exception into the configuration state.
ServiceMonitoring::ServiceMonitoring(ClientId client, ConfigFact& settings, UpdateClient* updates,
                                     LastStatus last_status, ErrorMailer::SteadyClock clock)
    : settings_(settings),
      updates_(updates),
      last_status_(std::move(last_status)),
      clock_(std::move(clock)),
      client_(std::move(client)),
      started_(clock_()),
      last_action_at_(unix_seconds(system_clock::now())) {
    reload();
}

ServiceMonitoring::~ServiceMonitoring() {
    // Comes first because the agent's metric source holds a bare pointer to this object, so the
    // agent must be closed before the members go away.
    close();
    // An update mail under way gives up within about a second.
    if (update_mail_thread_.joinable()) {
        update_mail_thread_.request_stop();
        update_mail_thread_.join();
    }
}

void ServiceMonitoring::action(std::string_view name) {
    std::lock_guard lock(mutex_);
    last_action_ = name;
    last_action_at_ = unix_seconds(system_clock::now());
}

void ServiceMonitoring::reload() {
    // The old pair closes before the new settings are read, so it also stops when those settings
    // turn out to be unusable.
    close_components();
    try {
        install(apply());
    } catch (const std::exception& e) {
        const std::string kind = error_kind(e);
        {
            // The inner scope ends the lock before the error is logged, so no log handler runs
            // while the mutex is held.
            std::lock_guard lock(mutex_);
            configuration_ = "failed: " + kind;
        }
        log::error(
            "Monitoring configuration could not be applied ({}). Save corrected SMTP/SNMP "
            "settings.",
            kind);
    }
}

// What the settings ask for, made but not yet started; throws what the settings, the
// secrets or the journal's folder raise.
ServiceMonitoring::Applied ServiceMonitoring::apply() {
    const fs::path settings_file = settings_.user_config_file;
    Applied applied;
    applied.sections =
        monitoring_settings::validate(monitoring_settings::local_settings(settings_file));
    // The secrets are gathered before the journal and the mailer are set up, as both take them.
    applied.secrets = secrets_of(applied.sections, settings_.get("AUTH", "oauth_token"));
    applied.base_path = settings_.get_base_path();
    const auto journal = attach(settings_file.parent_path(), client_.str(), applied.secrets);
    applied.journal = {journal->folder(), journal->sizes_at_start()};
    // The agent gets its metrics by calling snapshot on its own thread. It is only constructed
    // here; install starts it.
    applied.agent = std::make_shared<snmp::SnmpAgent>(
        monitoring_settings::agent_settings(applied.sections.at("SNMP"),
                                            settings_file.parent_path()),
        snmp::MetricSource{[this] { return snapshot(); }, {}});
    return applied;
}

// The new mailer takes over from the closed one before it joins the logger, then the
// agent starts (waiting for its listener), so that a listener failure is counted.
void ServiceMonitoring::install(Applied applied) {
    std::map<std::string, bool> inherited;
    for (const auto& [name, section] : applied.sections) {
        // Only the exact text "true" marks a section as inherited; status_locked later reports
        // such a section as "general".
        inherited[name] = section.at("inherit") == "true";
    }
    std::shared_ptr<ErrorMailer> mailer;
    {
        std::lock_guard lock(mutex_);
        // The mailer is made while the lock is held because it takes carry_ and leaves an empty
        // one behind, so the same counts cannot be handed over twice. It also receives the secrets
        // before they are moved into the member below.
        mailer = std::make_shared<ErrorMailer>(applied.sections.at("SMTP"), applied.secrets,
                                               std::move(applied.journal),
                                               std::exchange(carry_, {}), client_.str(), clock_);
        mailer_ = mailer;
        agent_ = applied.agent;
        running_ = true;
        inherited_ = std::move(inherited);
        secrets_ = std::move(applied.secrets);
        base_path_ = std::move(applied.base_path);
    }
    log::logger().add_handler(mailer);
    applied.agent->start();
    // The lock is taken anew because the agent had to start without it. If the start throws, this
    // point is not reached and reload records the failure instead.
    std::lock_guard lock(mutex_);
    configuration_ = "ready";
}

void ServiceMonitoring::close() {
    close_components();
}

// The closed components stay for the status, which shows their last states.
void ServiceMonitoring::close_components() {
    std::shared_ptr<ErrorMailer> mailer;
    std::shared_ptr<snmp::SnmpAgent> agent;
    {
        std::lock_guard lock(mutex_);
        // Makes closing repeatable: a close followed by the destructor, or a reload after a failed
        // one, finds nothing running and keeps the carry already stored.
        if (!running_) {
            return;
        }
        running_ = false;
        mailer = mailer_;
        agent = agent_;
    }
    // Runs on local copies without the lock. A metrics request in progress may be waiting for the
    // mutex in snapshot, and closing the agent under that mutex could block both threads.
    agent->close();
    // The mailer leaves the logger before it is closed, and its counts are taken last, so that
    // errors logged while the agent closes can still be counted.
    log::logger().remove_handler(mailer);
    MailerCarry carry = mailer->close_and_carry();
    std::lock_guard lock(mutex_);
    carry_ = std::move(carry);
}

void ServiceMonitoring::notify_update(const std::optional<UpdateInfo>& update) {
    monitoring_settings::Section smtp;
    {
        std::lock_guard lock(mutex_);
        if (!update || !mailer_) {
            return;
        }
        // A copy of the options goes with the mail, so a reload that replaces the mailer does not
        // change a mail already under way.
        smtp = mailer_->options();
    }
    if (smtp.at("enabled") != "true" || smtp.at("notify_updates") != "true" || !updates_ ||
        !updates_->is_server_manifest()) {
        return;
    }
    // The exchange returns the previous value, so only the caller that finds false goes on. A
    // notice that arrives during a mail is dropped, not queued.
    if (update_mail_busy_.exchange(true)) {
        return;
    }
    if (update_mail_thread_.joinable()) {
        // The earlier thread has already cleared the busy flag as its last step, so this waits
        // only for it to end.
        update_mail_thread_.join();
    }
    update_mail_thread_ =
        std::jthread([this, update = *update, smtp = std::move(smtp)](std::stop_token stop) {
            send_update_mail(update, smtp, stop);
            update_mail_busy_ = false;
        });
}

void ServiceMonitoring::send_update_mail(const UpdateInfo& update,
                                         const monitoring_settings::Section& smtp,
                                         std::stop_token stop) {
    // Compares for equality, not order: after a mail for 2.0.0, an offer of 2.1.0 is mailed and a
    // second offer of 2.0.0 is not. With no recorded version the comparison is false and the mail
    // goes out.
    if (updates_->email_notified_version() == update.version) {
        return;
    }
    std::string state = "sent";
    try {
        send_mail(smtp,
                  fmt::format("A newer Tarvel Server version is available: {}\n\n{}\n\n{}",
                              update.version, update.download_url, UPDATE_MAIL_TEXT),
                  {.update = true}, client_.str(), stop);
        // Recorded only once send_mail has returned, so a failed attempt leaves the version open
        // for the next offer.
        updates_->record_email_notified_version(update.version);
    } catch (const net::SMTPCancelled&) {
        // The service stops; the next start offers the update again.
        return;
    } catch (const std::exception& e) {
        state = "failed: " + error_kind(e);
        log::warning(
            "Update notification email failed ({}); it will be retried at the next update "
            "check.",
            error_kind(e));
    }
    std::lock_guard lock(mutex_);
    update_mail_ = state;
}

std::optional<MonitoringStatus> ServiceMonitoring::status() const {
    std::lock_guard lock(mutex_);
    return status_locked();
}

// The caller must hold mutex_. It is separate from status so that snapshot can read the status,
// secrets and base path under a single lock.
MonitoringStatus ServiceMonitoring::status_locked() const {
    // Before any configuration has been installed there is no map, and nothing counts as
    // inherited.
    const auto inherits = [this](const std::string& section) {
        return inherited_ && inherited_->at(section);
    };
    const std::optional<MailerState> mail =
        mailer_ ? std::optional(mailer_->state()) : std::nullopt;
    MonitoringStatus status;
    status.configuration = configuration_;
    // Inheritance wins over the mailer's own state, since a mailer object exists even for an
    // inherited section. "unavailable" remains for when no mailer was ever installed.
    status.smtp = inherits("SMTP") ? "general" : mail ? mail->delivery_state : "unavailable";
    status.smtp_last_sent = mail ? mail->last_sent : std::nullopt;
    status.snmp = inherits("SNMP") ? "general" : agent_ ? agent_->state() : "unavailable";
    status.error_count = mail ? static_cast<std::int64_t>(mail->error_count) : 0;
    status.last_error = mail ? mail->last_error : "";
    status.last_error_at = mail ? mail->last_error_at.value_or(0) : 0;
    status.last_action = last_action_;
    status.last_action_at = last_action_at_;
    status.update_mail = update_mail_;
    return status;
}

snmp::Metrics ServiceMonitoring::snapshot() const {
    // Asked for before the lock is taken, so the engine's callback never runs under mutex_.
    const json record = last_status_();
    MonitoringStatus monitoring;
    std::vector<std::string> secrets;
    fs::path base_path;
    {
        std::lock_guard lock(mutex_);
        monitoring = status_locked();
        secrets = secrets_;
        base_path = base_path_;
    }
    const system_clock::time_point now = system_clock::now();
    snmp::Metrics metrics;

    std::int64_t heartbeat_age = NO_HEARTBEAT;
    if (const auto beat = status_time(record.value("heartbeat", json()))) {
        // Both sides are local times, so they subtract directly. A heartbeat 12.7 seconds old
        // gives 12; one that lies in the future gives a negative age, which the next line raises
        // to 0.
        const auto age = std::chrono::floor<std::chrono::seconds>(platform::to_local(now) - *beat);
        heartbeat_age = std::max<std::int64_t>(0, age.count());
    }
    // The base path stays empty until a configuration has been installed. Without it, or when the
    // statistics cannot be read, both totals are reported as 0 and the validity flag tells this
    // apart from a real zero.
    bool statistics_valid = !base_path.empty();
    std::int64_t total_uploaded = 0;
    std::int64_t total_failed = 0;
    if (statistics_valid) {
        try {
            const json statistics = UploadStatistics(base_path / "System").read();
            total_uploaded = number(statistics, "total_uploaded");
            total_failed = number(statistics, "total_failed");
        } catch (const std::exception&) {
            statistics_valid = false;
        }
    }
    const std::string state = text(record, "state", "starting");
    const json reactivation = record.value("reactivation", json::object());
    const json last_cycle = record.value("last_cycle", json());
    std::int64_t last_cycle_at = 0;
    if (last_cycle.is_object()) {
        if (const auto finished = status_time(last_cycle.value("finished_at", json()))) {
            // The record holds local time while the metric is in Unix seconds, hence the
            // conversion.
            last_cycle_at = unix_seconds(platform::from_local(*finished));
        }
    }
    const std::string smtp_state = monitoring.smtp;
    // The engine's own error takes precedence; the mailer's last error is used only when the
    // record has none, with the known secrets redacted.
    const std::string last_error = has_text(record, "last_error")
                                       ? record.at("last_error").get<std::string>()
                                       : redact(monitoring.last_error, secrets);
    // Every condition must hold. An age of 59 seconds passes and 60 does not; a single failed
    // file, a state such as "starting" or unreadable statistics is enough to report 2 instead of
    // 1.
    const bool healthy = heartbeat_age < HEALTHY_HEARTBEAT_SECONDS &&
                         (state == "idle" || state == "uploading") &&
                         flag(record, "server_reachable") && flag(record, "auth_valid") &&
                         number(record, "failed_files") == 0 && !has_text(record, "last_error") &&
                         statistics_valid && !smtp_state.starts_with("failed") &&
                         monitoring.configuration == "ready";

    metrics["version"] = std::string(VERSION);
    metrics["state"] = state;
    metrics["heartbeat_age"] = heartbeat_age;
    metrics["reachable"] = std::int64_t{flag(record, "server_reachable")};
    metrics["authenticated"] = std::int64_t{flag(record, "auth_valid")};
    metrics["schedule_enabled"] = std::int64_t{flag(record, "schedule_enabled")};
    metrics["failed_files"] = number(record, "failed_files");
    metrics["last_cycle_success"] = number(last_cycle, "success");
    metrics["last_cycle_failed"] = number(last_cycle, "failed");
    metrics["total_uploaded"] = total_uploaded;
    metrics["total_failed"] = total_failed;
    metrics["error_count"] = monitoring.error_count;
    metrics["last_error"] = last_error;
    metrics["last_error_at"] = monitoring.last_error_at;
    metrics["last_action"] = monitoring.last_action;
    metrics["last_action_at"] = monitoring.last_action_at;
    metrics["smtp_state"] = smtp_state;
    // Measured on the steady clock, so setting the system time does not change the uptime.
    metrics["uptime_seconds"] =
        std::int64_t{std::chrono::duration_cast<std::chrono::seconds>(clock_() - started_).count()};
    metrics["update_available"] = std::int64_t{has_text(record, "pending_update")};
    metrics["health"] = std::int64_t{healthy ? 1 : 2};
    metrics["last_cycle_at"] = last_cycle_at;
    metrics["statistics_valid"] = std::int64_t{statistics_valid};
    metrics["smtp_last_sent"] = monitoring.smtp_last_sent.value_or(0);
    metrics["activation_required"] = std::int64_t{flag(record, "activation_required")};
    metrics["reactivation_last_attempt"] = number(reactivation, "last_attempt");
    metrics["reactivation_next_attempt"] = number(reactivation, "next_attempt");
    metrics["inactive_accounts"] = std::int64_t{flag(record, "activation_required")};
    metrics["reactivation_state"] = text(reactivation, "state", "idle");
    return metrics;
}

}  // namespace tarvel::core
