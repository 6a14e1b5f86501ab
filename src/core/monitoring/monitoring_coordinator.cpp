/*
 * Runs the central monitoring service as a loop of cycles: apply changed settings, collect a row
 * for each client from its service and status record, write status.json, then mail errors, daily
 * reports and update notices. The rows also feed an SNMP agent and a metrics endpoint, which call
 * back into the coordinator between cycles, so what they read is shared under mutex_. Settings
 * come first in a cycle and the client rows second, because the later steps rely on both. Client
 * indexes, journal positions and what has been mailed are kept in a state file, so a restart
 * carries on from there.
 */
#include "core/monitoring/monitoring_coordinator.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <set>
#include <utility>
#include <variant>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/local_time.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/clients/account_registry.hpp"
#include "core/clients/service_control.hpp"
#include "core/engine/status_record.hpp"
#include "core/monitoring/error_mail.hpp"
#include "core/monitoring/journal_claim.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/runtime/edition.hpp"
#include "core/upload/daily_reports.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using snmp::MetricRows;
using snmp::Metrics;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view STATUS_FILE = "status.json";

std::int64_t unix_seconds(system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
}

// An absent key, a null value and an object that is no object at all look the same to the caller:
// each gives null. The result is a copy, so it outlives the object.
json member(const json& object, std::string_view key) {
    if (!object.is_object()) {
        return nullptr;
    }
    const auto found = object.find(key);
    return found == object.end() ? json(nullptr) : *found;
}

std::string text(const json& object, std::string_view key, std::string fallback = "") {
    const json value = member(object, key);
    return value.is_string() ? value.get<std::string>() : fallback;
}

// A record without a heartbeat was never written whole by an engine (the file is
// missing, unreadable or not a record): nothing in it is true, not even what a reader
// assumes for a member an engine's file lacks.
StatusRecord gathered_status(const fs::path& file) {
    StatusRecord status = read_status_file(file);
    if (status.heartbeat.empty()) {
        status.server_reachable = false;
        status.schedule_enabled = false;
    }
    return status;
}

// The end of the last upload cycle in seconds since 1970; 0 before the first or when
// the record's time does not read.
std::int64_t cycle_end(const std::optional<CycleSummary>& cycle) {
    const auto finished = cycle ? parse_iso_timestamp(cycle->finished_at) : std::nullopt;
    return finished ? unix_seconds(platform::from_local(*finished)) : 0;
}

// A missing file is a fresh start with default state, and a missing member takes its default. A
// file that is there but holds the wrong shape or types throws instead, which stops the
// constructor: starting empty would hand out client indexes anew and forget what was already
// mailed.
CoordinatorState load_state(const fs::path& file) {
    CoordinatorState state;
    if (!fs::exists(file)) {
        return state;
    }
    const json stored = parse_json(read_text(file), path_text(file));
    if (!stored.is_object()) {
        throw ValueError(fmt::format("Invalid coordinator state: {}", path_text(file)));
    }
    try {
        state.indexes = stored.value("indexes", json::object()).get<decltype(state.indexes)>();
        state.offsets = stored.value("offsets", json::object()).get<JournalPositions>();
        state.last_sent = stored.value("last_sent", std::int64_t{0});
        state.reports_sent =
            stored.value("reports_sent", json::object()).get<decltype(state.reports_sent)>();
        state.update_notified = stored.value("update_notified", "");
    } catch (const json::exception&) {
        throw ValueError(fmt::format("Invalid coordinator state: {}", path_text(file)));
    }
    return state;
}

// Each value goes in as the type it has in the metric, so numbers stay JSON numbers and texts stay
// strings.
json metrics_json(const Metrics& metrics) {
    json object = json::object();
    for (const auto& entry : metrics) {
        std::visit([&object, &entry](const auto& v) { object[entry.first] = v; }, entry.second);
    }
    return object;
}

// Only the exact text "true" switches a section on; an absent entry or any other spelling counts
// as off.
bool enabled(const monitoring_settings::Section& section) {
    const auto found = section.find("enabled");
    return found != section.end() && found->second == "true";
}

// The interval of the client's own mailer: its own SMTP section is enabled and its
// settings apply. None when its errors are the general mail's alone.
std::optional<std::chrono::seconds> own_mail_interval(const std::string& id) {
    // Settings that cannot be loaded or validated end as none too. client_records then takes the
    // client's records without waiting for a mailer that has no usable settings.
    try {
        const monitoring_settings::Sections sections =
            monitoring_settings::validate(monitoring_settings::local_settings(
                get_server_data_dir(ClientId(id)) / USER_CONFIG_FILE_NAME));
        const monitoring_settings::Section& smtp = sections.at("SMTP");
        if (!enabled(smtp)) {
            return std::nullopt;
        }
        return std::chrono::seconds(std::stoll(smtp.at("interval_seconds")));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

struct ServiceFacts {
    ServiceState state = ServiceState::Unknown;
    std::int64_t start_type = 0;
};

// The state is stored before the start type is asked for, so a failure in the second query still
// keeps the first answer. When nothing can be queried the client stays Unknown with start type 0,
// which later counts as not running.
ServiceFacts service_facts(const std::string& id) {
    ServiceFacts facts;
    try {
        const ServiceControl control;
        const ClientId client(id);
        facts.state = control.query_state(client);
        facts.start_type = static_cast<std::int64_t>(control.start_type(client));
    } catch (const std::exception& e) {
        log::debug("Service state of {} unknown: {}", id, error_kind(e));
    }
    return facts;
}

// The positions of the files in the folder.
JournalPositions positions_in(const JournalPositions& positions, const fs::path& folder) {
    JournalPositions found;
    for (const auto& [path, position] : positions) {
        // Only the direct parent counts; a file in a subfolder of the folder is left out.
        if (utf8_path(path).parent_path() == folder) {
            found.emplace(path, position);
        }
    }
    return found;
}

// The raw tick count of the file's last write, good only for comparing with an earlier stamp and
// not as a time since 1970. A file whose time cannot be read gives 0.
std::int64_t registry_stamp(const fs::path& file) {
    std::error_code ec;
    const auto time = fs::last_write_time(file, ec);
    return ec ? 0 : time.time_since_epoch().count();
}

}  // namespace

// Members are initialised in the order of their declaration, not of this list. The clocks must
// therefore be declared before made_at_ and last_tick_, folder_ before journal_, and
// update_client_ before known_update_. The journal is attached here without secrets, since the
// settings are not loaded yet; reload attaches it again with them.
MonitoringCoordinator::MonitoringCoordinator(CoordinatorClocks clocks)
    : clocks_(std::move(clocks)),
      folder_(application_settings::directory()),
      made_at_(clocks_.monotonic()),
      update_client_(create_machine_update_client()),
      journal_(attach(folder_, "application")),
      last_tick_(clocks_.wall()),
      known_update_(update_client_->cached_update()) {
    state_ = load_state(folder_ / COORDINATOR_STATE_FILE);
}

// The endpoint and the agent hold callbacks that capture this, so they are shut down before the
// members those callbacks read are destroyed.
MonitoringCoordinator::~MonitoringCoordinator() {
    metrics_.reset();
    if (agent_) {
        agent_->close();
    }
}

void MonitoringCoordinator::run_forever(std::stop_token stop) {
    std::mutex wait_mutex;
    std::condition_variable_any wait;
    while (!stop.stop_requested()) {
        run_cycle();
        std::unique_lock lock(wait_mutex);
        // The predicate is constantly false, so the wait ends only by the timeout or a stop
        // request, and a stop does not have to sit out the pause. The pause starts after the work:
        // with 3 s of work and a 10 s pause, cycles would begin 13 s apart. The mutex guards no
        // data; the wait merely requires a lock.
        wait.wait_for(lock, stop, COORDINATOR_CYCLE, [] { return false; });
    }
    metrics_.reset();
    if (agent_) {
        agent_->close();
    }
    wait_for_update_check();
}

// An exception from any step skips the rest of the cycle, and the next one begins again at reload.
// That also protects the later steps from using options_ before a first successful load. The
// status is written again after the error mail and the reports, so that a slow delivery does not
// leave an old heartbeat in the file and the new mail state shows at once.
void MonitoringCoordinator::run_cycle() {
    try {
        reload();
        refresh_clients();
        write_status();
        check_updates();
        deliver_errors();
        write_status();
        deliver_reports();
        write_status();
        deliver_update();
    } catch (const std::exception& e) {
        log::error("Central monitoring cycle failed ({}).", error_kind(e));
    }
}

// The exact moment counts as due. Deadlines use the monotonic clock, so setting the system time
// neither delays nor hastens an attempt.
bool MonitoringCoordinator::due(const steady_clock::time_point& next) const {
    return clocks_.monotonic() >= next;
}

void MonitoringCoordinator::reload() {
    // The stamp is taken before the file is read. An edit made during loading then gives a
    // different stamp in the next cycle and is loaded as well.
    const std::int64_t stamp = application_settings::stamp();
    if (applied_stamp_ == stamp) {
        return;
    }
    monitoring_settings::Sections sections =
        monitoring_settings::load(application_settings::settings_path());
    // Each section is made to stand on its own before validation, whatever the file says about
    // inheriting.
    for (const std::string_view name : monitoring_settings::SECTION_NAMES) {
        sections[std::string(name)]["inherit"] = "false";
    }
    // Validation comes before anything is torn down: settings that fail it throw here and leave
    // the running agent, endpoint and options as they were.
    monitoring_settings::Sections validated = monitoring_settings::validate(sections, true);
    // The old endpoint and agent go before their successors are made, so that two generations
    // never serve side by side and no old callback runs during the switch.
    metrics_.reset();
    if (agent_) {
        agent_->close();
        agent_.reset();
    }
    options_ = std::move(validated);
    {
        std::lock_guard lock(mutex_);
        // Applying new settings clears an earlier "failed: ..." state, which would otherwise keep
        // the summary's health at 2 until a mail succeeds.
        smtp_state_ = enabled(options_.at("SMTP")) ? "ready" : "disabled";
    }
    std::shared_ptr<ErrorJournal> journal =
        attach(folder_, "application", monitoring_settings::revealed_secrets(options_));
    {
        // The agent's thread reads the journal's count for the summary.
        std::lock_guard lock(mutex_);
        journal_ = std::move(journal);
    }
    // Both callbacks take mutex_ themselves and can run while a cycle is at work. Anything added
    // to snapshot or current_rows must therefore be guarded by mutex_ as well.
    agent_ = std::make_unique<snmp::SnmpAgent>(
        monitoring_settings::agent_settings(options_.at("SNMP"), folder_),
        snmp::MetricSource{[this] { return snapshot(); }, [this] { return current_rows(); }});
    agent_->start();
    metrics_ = std::make_unique<MetricsEndpoint>(
        options_.at(std::string(monitoring_settings::METRICS_SECTION)),
        snmp::MetricSource{[this] { return snapshot(); }, [this] { return current_rows(); }});
    // Set last, so that a failure while building or starting the agent or the endpoint leaves the
    // stamp unapplied and the next cycle tries the whole reload again.
    applied_stamp_ = stamp;
}

// Builds a row from two sources: the service facts passed in and the client's status record.
// Optional parts that the record lacks are replaced by default values, so a row has the same keys
// for each client and snapshot can add them up.
Metrics MonitoringCoordinator::client_row(const std::string& id, const std::string& name,
                                          std::int64_t index, ServiceState service,
                                          std::int64_t start_type) const {
    const StatusRecord status = gathered_status(get_status_file(ClientId(id)));
    std::int64_t heartbeat_age = UNKNOWN_HEARTBEAT_AGE;
    if (const auto age = status.heartbeat_age(clocks_.wall())) {
        // A heartbeat that lies ahead of the wall clock would give a negative age; it is reported
        // as 0.
        heartbeat_age = std::max<std::int64_t>(0, static_cast<std::int64_t>(*age));
    }
    const MonitoringStatus monitoring = status.monitoring.value_or(MonitoringStatus{});
    const ReactivationStatus reactivation = status.reactivation.value_or(ReactivationStatus{});
    const UploadTotals totals = status.statistics.value_or(UploadTotals{});
    const CycleSummary last_cycle = status.last_cycle.value_or(CycleSummary{});
    const bool running = service == ServiceState::Running;
    const std::int64_t reachable = status.server_reachable ? 1 : 0;
    const std::int64_t authenticated = status.auth_valid ? 1 : 0;
    const std::int64_t activation = status.activation_required ? 1 : 0;
    const std::string own_error = status.last_error.value_or("");
    // Health needs all of these at once. A running, reachable, authenticated client without an
    // error or failed files is healthy at a heartbeat age of 59 s and not at 60 s. Only the
    // engine's own last_error counts here: an error known just to the monitoring part appears in
    // the row's last_error without changing health.
    const bool healthy = running && heartbeat_age < 60 && reachable == 1 && authenticated == 1 &&
                         own_error.empty() && status.failed_files == 0;
    // While the service runs, the state is the engine's, or "unknown" if the record has none;
    // otherwise it is the service's, because a stopped engine's last record would be out of date.
    // inactive_accounts repeats the activation flag, so the sum in snapshot is the number of
    // clients that need activation. cycle_end gets the optional itself, so no cycle gives 0. Flags
    // are spelled as std::int64_t to match the type that snapshot reads back.
    return Metrics{
        {"client_id", id},
        {"client_name", name},
        {"version", status.version},
        {"state", std::string(running ? (status.state ? state_name(*status.state) : "unknown")
                                      : state_name(service))},
        {"heartbeat_age", heartbeat_age},
        {"reachable", reachable},
        {"authenticated", authenticated},
        {"schedule_enabled", std::int64_t{status.schedule_enabled ? 1 : 0}},
        {"activation_required", activation},
        {"inactive_accounts", activation},
        {"reactivation_last_attempt", static_cast<std::int64_t>(reactivation.last_attempt)},
        {"reactivation_next_attempt", static_cast<std::int64_t>(reactivation.next_attempt)},
        {"reactivation_state", reactivation.state},
        {"failed_files", status.failed_files},
        {"last_cycle_success", last_cycle.success},
        {"last_cycle_failed", last_cycle.failed},
        {"last_cycle_at", cycle_end(status.last_cycle)},
        {"total_uploaded", totals.total_uploaded},
        {"total_failed", totals.total_failed},
        {"error_count", monitoring.error_count},
        {"last_error_at", monitoring.last_error_at},
        {"last_action", monitoring.last_action},
        {"last_action_at", monitoring.last_action_at},
        {"last_error", own_error.empty() ? monitoring.last_error : own_error},
        {"smtp_state", monitoring.smtp},
        {"update_available", std::int64_t{status.pending_update ? 1 : 0}},
        {"health", std::int64_t{healthy ? 1 : 2}},
        {"statistics_valid", std::int64_t{status.statistics_valid ? 1 : 0}},
        {"index", index},
        {"windows_start_type", start_type},
    };
}

// Works on a copy of the indexes and builds the rows without the lock, because querying services
// and reading files can be slow and the agent's thread needs mutex_ to answer. The finished maps
// are swapped in together at the end.
void MonitoringCoordinator::refresh_clients() {
    const std::vector<ClientRecord> clients = AccountRegistry().accounts();
    std::map<std::string, std::int64_t> indexes;
    {
        std::lock_guard lock(mutex_);
        indexes = state_.indexes;
    }
    MetricRows rows;
    std::map<std::string, std::string> names;
    std::set<std::string> running;
    for (const ClientRecord& client : clients) {
        // An index belongs to a client for good. Entries of removed clients stay in the map, so
        // their numbers are not given to someone else: with indexes 1 and 3 in the map, a new
        // client gets 4 and not the free 2. The first client of an empty map gets 1.
        if (!indexes.contains(client.id)) {
            std::int64_t highest = 0;
            for (const auto& [id, index] : indexes) {
                highest = std::max(highest, index);
            }
            indexes[client.id] = highest + 1;
        }
        const std::int64_t index = indexes.at(client.id);
        const ServiceFacts facts = service_facts(client.id);
        rows[static_cast<std::uint32_t>(index)] =
            client_row(client.id, client.name, index, facts.state, facts.start_type);
        names[client.id] = client.name;
        if (facts.state == ServiceState::Running) {
            running.insert(client.id);
        }
    }
    {
        std::lock_guard lock(mutex_);
        state_.indexes = std::move(indexes);
        rows_ = std::move(rows);
    }
    // names_ and running_ are replaced without mutex_, so code that reads them belongs on the
    // thread that runs the cycle, not in the agent's callbacks.
    names_ = std::move(names);
    running_ = std::move(running);
    save_state();
}

// Serves the rows of the last cycle but drops clients that have left the registry since, so a
// removed client disappears without waiting for the next refresh. A newly registered one appears
// only once refresh_clients has made its row. The registry is read again only when its stamp has
// changed.
MetricRows MonitoringCoordinator::current_rows() {
    const fs::path registry = get_server_root() / REGISTRY_FILE;
    const std::int64_t stamp = registry_stamp(registry);
    std::lock_guard lock(mutex_);
    if (stamp != registry_stamp_) {
        try {
            std::vector<std::string> ids;
            // The list is built aside and the stamp is set after it. If reading fails, the
            // previous list stays in use and the unchanged stamp makes the next call try again.
            for (const ClientRecord& client : AccountRegistry().accounts()) {
                ids.push_back(client.id);
            }
            registered_ = std::move(ids);
            registry_stamp_ = stamp;
        } catch (const std::exception& e) {
            log::debug("The client registry cannot be read now: {}", error_kind(e));
        }
    }
    MetricRows rows;
    for (const auto& [index, row] : rows_) {
        const auto id = row.find("client_id");
        // A stamp of -1 lets the rows through unfiltered, as there is no registry list to compare
        // them with.
        if (registry_stamp_ == -1 ||
            (id != row.end() && std::ranges::find(registered_, std::get<std::string>(id->second)) !=
                                    registered_.end())) {
            rows.emplace(index, row);
        }
    }
    return rows;
}

// Sums the counts over the client rows and joins the states: reachable, authenticated and
// statistics_valid hold only if they hold for each client, while activation is required as soon as
// one client needs it. Without clients the sums come from this service alone and the joined states
// stay true. It takes mutex_ itself, so call it without holding the lock.
Metrics MonitoringCoordinator::snapshot() const {
    std::lock_guard lock(mutex_);
    std::int64_t inactive = 0;
    std::int64_t failed_files = 0;
    std::int64_t uploaded = 0;
    std::int64_t failed = 0;
    std::int64_t errors = static_cast<std::int64_t>(journal_->error_count());
    bool activation = false;
    bool reachable = true;
    bool authenticated = true;
    bool statistics = true;
    // Tests whether the text starts with "failed", as in the "failed: ..." that deliver_errors
    // sets. A broken central mailer thus makes the summary unhealthy even when all clients are
    // well.
    bool healthy = smtp_state_.rfind("failed", 0) != 0;
    const auto value = [](const Metrics& row, const char* key) {
        const auto found = row.find(key);
        // A key that a row lacks counts as 0. The key must hold an integer, since std::get throws
        // for a text value.
        return found == row.end() ? std::int64_t{0} : std::get<std::int64_t>(found->second);
    };
    for (const auto& [index, row] : rows_) {
        inactive += value(row, "inactive_accounts");
        activation = activation || value(row, "activation_required") == 1;
        reachable = reachable && value(row, "reachable") == 1;
        authenticated = authenticated && value(row, "authenticated") == 1;
        statistics = statistics && value(row, "statistics_valid") == 1;
        failed_files += value(row, "failed_files");
        uploaded += value(row, "total_uploaded");
        failed += value(row, "total_failed");
        errors += value(row, "error_count");
        healthy = healthy && value(row, "health") == 1;
    }
    // Never negative: if the wall clock is set back below last_tick_, the heartbeat age reads 0.
    const auto seconds = [](auto duration) {
        return std::max<std::int64_t>(
            0, std::chrono::duration_cast<std::chrono::seconds>(duration).count());
    };
    return Metrics{
        {"version", std::string(VERSION)},
        {"state", std::string("monitoring")},
        {"client_id", std::string("application")},
        {"client_name", std::string("All clients")},
        {"inactive_accounts", inactive},
        {"activation_required", std::int64_t{activation ? 1 : 0}},
        {"heartbeat_age", seconds(clocks_.wall() - last_tick_)},
        {"reachable", std::int64_t{reachable ? 1 : 0}},
        {"authenticated", std::int64_t{authenticated ? 1 : 0}},
        {"statistics_valid", std::int64_t{statistics ? 1 : 0}},
        {"failed_files", failed_files},
        {"total_uploaded", uploaded},
        {"total_failed", failed},
        {"error_count", errors},
        {"smtp_state", smtp_state_},
        {"smtp_last_sent", state_.last_sent},
        {"health", std::int64_t{healthy ? 1 : 2}},
        {"uptime_seconds", seconds(clocks_.monotonic() - made_at_)},
        {"update_available", std::int64_t{known_update_ ? 1 : 0}},
    };
}

// The rows as the last refresh left them, without the registry filter of current_rows.
MetricRows MonitoringCoordinator::client_metrics() const {
    std::lock_guard lock(mutex_);
    return rows_;
}

CoordinatorState MonitoringCoordinator::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::string MonitoringCoordinator::smtp_state() const {
    std::lock_guard lock(mutex_);
    return smtp_state_;
}

// "unavailable" means that no agent exists, as before the first successful reload.
std::string MonitoringCoordinator::snmp_state() const {
    return agent_ ? agent_->state() : "unavailable";
}

std::string MonitoringCoordinator::metrics_state() const {
    return metrics_ ? metrics_->state() : "unavailable";
}

std::optional<UpdateInfo> MonitoringCoordinator::known_update() const {
    std::lock_guard lock(mutex_);
    return known_update_;
}

void MonitoringCoordinator::save_state() const {
    // The member function needs this-> because the local variable has the same name. It copies the
    // state under the lock, and the file is written after the lock is released, so callers must
    // leave their own locked block before saving.
    CoordinatorState state = this->state();
    write_json(folder_ / COORDINATOR_STATE_FILE, json{{"indexes", state.indexes},
                                                      {"offsets", state.offsets},
                                                      {"last_sent", state.last_sent},
                                                      {"reports_sent", state.reports_sent},
                                                      {"update_notified", state.update_notified}});
}

void MonitoringCoordinator::write_status() {
    const system_clock::time_point now = clocks_.wall();
    {
        std::lock_guard lock(mutex_);
        // Moved forward before the snapshot is taken, so the heartbeat age in the file is counted
        // from this write and not from the previous one.
        last_tick_ = now;
    }
    json status = metrics_json(snapshot());
    status["heartbeat"] = format_iso_timestamp(platform::to_local(now));
    status["snmp"] = snmp_state();
    status["metrics"] = metrics_state();
    json clients = json::object();
    for (const auto& [index, row] : client_metrics()) {
        // JSON keys are text, so the numeric index becomes a string: the client with index 4 is
        // found under "4".
        clients[std::to_string(index)] = metrics_json(row);
    }
    status["clients"] = clients;
    const std::optional<UpdateInfo> update = known_update();
    status["pending_update"] = update ? json(update->version) : json(nullptr);
    status["update_url"] = update ? json(update->download_url) : json(nullptr);
    const auto check_error = update_client_->last_error();
    status["update_check_error"] = check_error ? json(*check_error) : json(nullptr);
    write_json(folder_ / STATUS_FILE, status);
}

// The check runs on its own thread, so a slow answer does not hold up the cycle. A check still
// under way is not joined by a second one, even when the next is due.
void MonitoringCoordinator::check_updates() {
    if (!due(next_update_check_) || checking_) {
        return;
    }
    next_update_check_ = clocks_.monotonic() + UPDATE_CHECK_INTERVAL;
    // The earlier thread has already cleared checking_, its last act, so this join hardly waits.
    wait_for_update_check();
    // Set before the thread starts; set afterwards, it could overwrite the false of a thread that
    // had already finished and block later checks.
    checking_ = true;
    update_thread_ = std::jthread([this] {
        // An exception that left the thread function would end the process. A failed check keeps
        // the update known so far, whereas a successful one that finds nothing clears it.
        try {
            const std::optional<UpdateInfo> found = update_client_->check_for_updates();
            std::lock_guard lock(mutex_);
            known_update_ = found;
        } catch (const std::exception& e) {
            log::error("Central update check failed ({}).", error_kind(e));
        }
        checking_ = false;
    });
}

void MonitoringCoordinator::wait_for_update_check() {
    // A thread that was never started or is already joined cannot be joined again; join would
    // throw.
    if (update_thread_.joinable()) {
        update_thread_.join();
    }
}

// A source that is not the id of a client from the last refresh is printed as it stands.
std::string MonitoringCoordinator::display_name(const std::string& source) const {
    const auto found = names_.find(source);
    return found == names_.end() ? source : found->second;
}

// A record waits for the client's own mailer while its service runs, up to ten minutes
// or one of its intervals and a minute, whichever is longer; a record without a
// readable time has waited long enough.
bool MonitoringCoordinator::overdue(const nlohmann::ordered_json& record,
                                    std::chrono::seconds interval) const {
    const auto written = parse_iso_timestamp(text(record, "time"));
    if (!written) {
        return true;
    }
    // With ten minutes of grace, an interval of 300 s gives 360 s, so the grace of 600 s applies;
    // an interval of 900 s gives 960 s, which is longer and wins.
    const auto wait = std::max<std::chrono::seconds>(OWN_MAILER_GRACE, interval + 60s);
    return clocks_.wall() - platform::from_local(*written) >= wait;
}

// What of the client's journal this mail takes: nothing while its own mailer mails
// (it holds the claim) or may still mail in time.
std::optional<MonitoringCoordinator::ClientRecords> MonitoringCoordinator::client_records(
    const std::string& id, std::size_t limit) const {
    const fs::path folder = get_server_data_dir(ClientId(id)) / JOURNAL_FOLDER;
    const std::vector<fs::path> files = journal_files(folder);
    if (files.empty()) {
        return std::nullopt;
    }
    // The claim is taken before the delivered positions are read, so the client's own mailer
    // cannot send the same records in between.
    std::optional<JournalClaim> claim = JournalClaim::try_take(folder);
    if (!claim) {
        return std::nullopt;
    }
    // Positions this service kept before the journals had their own.
    const JournalPositions seed = positions_in(state().offsets, folder);
    JournalBatch batch = read_batch(files, claim->delivered(seed), limit);
    if (batch.records.empty()) {
        return std::nullopt;
    }
    // The wait applies only if the client has a mailer of its own and its service is running;
    // otherwise nobody else would send the records and they are taken at once. Only the first
    // record of the batch is tested: once it is overdue, the newer ones behind it go along.
    if (const auto interval = own_mail_interval(id);
        interval && running_.contains(id) && !overdue(batch.records.front(), *interval)) {
        return std::nullopt;
    }
    // The claim travels with the batch, because deliver_errors stores the new positions through it
    // once the mail has gone out.
    return ClientRecords{std::move(*claim), std::move(batch)};
}

void MonitoringCoordinator::deliver_errors() {
    const monitoring_settings::Section& smtp = options_.at("SMTP");
    if (!enabled(smtp) || !due(next_error_attempt_)) {
        return;
    }
    // The journals in the order of their folders' paths, the machine's among them.
    std::map<fs::path, std::optional<std::string>> journals{{folder_ / JOURNAL_FOLDER, {}}};
    for (const auto& [id, name] : names_) {
        journals.emplace(get_server_data_dir(ClientId(id)) / JOURNAL_FOLDER, id);
    }
    // A working copy: state_ keeps the old positions until the mail is sent, so a failure on the
    // way loses no record.
    JournalPositions offsets = state().offsets;
    std::vector<nlohmann::ordered_json> records;
    std::vector<ClientRecords> clients;
    for (const auto& [folder, id] : journals) {
        if (records.size() >= JOURNAL_BATCH_LIMIT) {
            break;
        }
        // The limit covers the whole mail, not each journal. If the first journal yields 30
        // records, the next may add the limit less 30, and journals that find no room wait for a
        // later mail.
        const std::size_t room = JOURNAL_BATCH_LIMIT - records.size();
        if (!id) {
            JournalBatch machine = read_batch(journal_files(folder), offsets, room);
            records.insert(records.end(), machine.records.begin(), machine.records.end());
            offsets = std::move(machine.positions);
            continue;
        }
        // One unreadable client journal is skipped for now and must not hold back the errors of
        // the others.
        try {
            if (auto taken = client_records(*id, room)) {
                records.insert(records.end(), taken->batch.records.begin(),
                               taken->batch.records.end());
                clients.push_back(std::move(*taken));
            }
        } catch (const std::exception& e) {
            log::warning("The error journal of {} cannot be read now ({}).", *id, error_kind(e));
        }
    }
    if (records.empty()) {
        return;
    }
    // The interval starts only when there is something to send, so empty journals are looked at
    // again in each cycle. It is set before sending, so a failed delivery also waits the full
    // interval.
    next_error_attempt_ =
        clocks_.monotonic() + std::chrono::seconds(std::stoll(smtp.at("interval_seconds")));
    std::string body = "Central Tarvel Server error report\n";
    for (const auto& record : records) {
        body += fmt::format("\n{} | {} | {}", text(record, "time"),
                            display_name(text(record, "source")), text(record, "message"));
    }
    try {
        send_mail(smtp, body, {}, std::string(MONITOR_CLIENT));
    } catch (const std::exception& e) {
        {
            std::lock_guard lock(mutex_);
            smtp_state_ = fmt::format("failed: {}", error_kind(e));
        }
        log::warning("Central SMTP delivery failed ({}); queued errors are retained.",
                     error_kind(e));
        // Returning here leaves all positions as they were, so the next attempt reads the same
        // records again.
        return;
    }
    // Reached only after the mail was sent. Each client's positions go into its own journal folder
    // first, and only then are the older entries for that folder dropped from this service's
    // state.
    for (const ClientRecords& client : clients) {
        client.claim.store(client.batch.positions);
        // The client's journal keeps its positions itself from now on.
        std::erase_if(offsets, [&](const auto& entry) {
            return utf8_path(entry.first).parent_path() == client.claim.folder();
        });
    }
    {
        std::lock_guard lock(mutex_);
        state_.offsets = std::move(offsets);
        state_.last_sent = unix_seconds(clocks_.wall());
        smtp_state_ = "sent";
    }
    save_state();
}

// Sends at most one report per call and so spreads the clients over successive cycles. The report
// covers yesterday in local time, and a client is due once the local time has reached its
// configured time and that date is not yet marked as sent.
void MonitoringCoordinator::deliver_reports() {
    if (!due(next_report_attempt_)) {
        return;
    }
    const system_clock::time_point now = clocks_.wall();
    const LocalTime local_now = platform::to_local(now);
    // Rounding down to the day and taking one off: Tuesday 08:15 becomes Tuesday 00:00 and then
    // Monday, the day reported.
    const std::chrono::local_days yesterday =
        std::chrono::floor<std::chrono::days>(local_now) - std::chrono::days(1);
    const std::string date = format_date(yesterday);
    // Cut to hours and minutes and compared as text below, which follows the clock only while both
    // sides have two-digit hours: "09:30" sorts before "18:00", but "9:30" would sort after it.
    const std::string time_of_day = format_time(local_now).substr(0, 5);
    for (const ClientRecord& client : AccountRegistry().accounts()) {
        const fs::path folder = get_server_data_dir(ClientId(client.id));
        const auto sections = monitoring_settings::validate(
            monitoring_settings::effective(folder / "user.ini"), true);
        const auto& report = sections.at("REPORT");
        // Copied, unlike the report section, because the report's own recipients may replace the
        // general ones below.
        monitoring_settings::Section smtp = sections.at("SMTP");
        if (!enabled(report) || !enabled(smtp) || time_of_day < report.at("time")) {
            continue;
        }
        if (const auto sent = state().reports_sent;
            sent.contains(client.id) && sent.at(client.id) == date) {
            continue;
        }
        if (!trimmed(report.at("recipients")).empty()) {
            smtp["recipients"] = report.at("recipients");
        }
        try {
            const json day = DailyReports(folder).day(std::chrono::year_month_day{yesterday});
            send_mail(smtp,
                      format_report(client.name, date, day,
                                    report.at("include_document_names") == "true"),
                      {.report = true}, client.id);
        } catch (const std::exception& e) {
            // The pause holds for the reports of all clients, not only for the one that failed.
            // The client is not marked as sent, so its report comes up again afterwards.
            next_report_attempt_ = clocks_.monotonic() + REPORT_RETRY;
            log::warning("Daily report delivery failed ({}); report will be retried.",
                         error_kind(e));
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // The marker is the date of the reported day, not of the sending, and is saved at once
            // so that a restart does not send the same report again.
            state_.reports_sent[client.id] = date;
        }
        save_state();
        return;
    }
}

// Mails each new version once. The version last announced is in the state file, so the notice is
// not repeated after a restart either.
void MonitoringCoordinator::deliver_update() {
    const std::optional<UpdateInfo> update = known_update();
    const monitoring_settings::Section& smtp = options_.at("SMTP");
    if (!update || !enabled(smtp) || smtp.at("notify_updates") != "true") {
        return;
    }
    // With "2.1.0" announced, a known update "2.1.0" stays silent and "2.2.0" is mailed. The
    // deadline moves only after a failed mail, so a new version does not wait for it otherwise.
    if (state().update_notified == update->version || !due(next_notice_attempt_)) {
        return;
    }
    try {
        send_mail(smtp,
                  fmt::format("A newer Tarvel Server version is available: {}\n{}", update->version,
                              update->download_url),
                  {.update = true}, std::string(MONITOR_CLIENT));
    } catch (const std::exception& e) {
        next_notice_attempt_ = clocks_.monotonic() + NOTICE_RETRY;
        log::warning("Central update email failed ({}).", error_kind(e));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // Marked only after the mail was sent; a failed one leaves the version unannounced and is
        // tried again after the pause.
        state_.update_notified = update->version;
    }
    save_state();
}

}  // namespace tarvel::core
