#include "core/engine/headless_engine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "core/engine/last_error_text.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/logging.hpp"
#include "core/signin/activation_recovery.hpp"
#include "core/signin/session_manager.hpp"
#include "core/upload/upload_folders.hpp"
#include "core/upload/upload_manager.hpp"
#include "core/upload/upload_statistics.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/platform_manager.hpp"
#include "platforms/base/process.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Two engines on one client would requeue each other's files: the second one, be it a
// service, the orphan of one, or a console run, refuses to start.
platform::FileLock take_instance_lock(const ClientContext& client) {
    const fs::path lock_file = client.data_dir / ENGINE_LOCK_NAME;
    if (auto lock = platform::FileLock::try_acquire(lock_file)) {
        return std::move(*lock);
    }
    throw EngineAlreadyRunning(fmt::format(
        "Another Brovik Tarvel Server engine already runs for client {} (it holds {}); stop "
        "that service or console run first.",
        client.id.str(), path_text(lock_file)));
}

// Runs one step of the loop; its failure is logged and never ends the loop.
template <class Step>
void loop_step(Step&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        log::error("Service loop error: {}", e.what());
    }
}

}  // namespace

HeadlessTarvel::HeadlessTarvel(ClientContext client, const EngineFactory& factory,
                               std::optional<std::stop_source> stop_event, Clock wall,
                               MonotonicClock monotonic)
    : client_(std::move(client)),
      instance_lock_(take_instance_lock(client_)),
      stop_(stop_event ? std::move(*stop_event) : std::stop_source()),
      wall_(std::move(wall)),
      monotonic_(std::move(monotonic)),
      started_at_(wall_()),
      windows_account_(platform::process_account()),
      pid_(platform::process_id()) {
    platform_manager_ = std::shared_ptr<platform::PlatformManager>(
        platform::PlatformFactory::create_platform_manager(
            [folder = client_.data_dir] { return folder; }));
    settings_ = std::make_unique<ConfigFact>(TranslateFn{}, platform_manager_);
    init_logging(settings_->user_config_file);
    const fs::path data_folder = settings_->user_config_file.parent_path();
    status_file_ = data_folder / STATUS_FILE_NAME;
    commands_dir_ = data_folder / COMMANDS_DIR_NAME;
    log::info("Brovik Tarvel service engine starting (version {}, pid {})", VERSION, pid_);
    log::info("Data folder: {}", path_text(data_folder));

    upload_manager_ = std::make_unique<UploadManager>(*settings_);
    try {
        session_manager_ = std::make_unique<SessionManager>(*settings_);
    } catch (const std::exception& e) {
        log::warning("Failed initializing SessionManager: {}", e.what());
    }
    auth_app_ = std::make_unique<AuthApp>(*settings_, [](std::string_view, std::string_view) {});
    update_client_ = factory.create_update_client(*settings_);
    if (update_client_) {
        pending_update_ = update_client_->cached_update();
    }

    state_ = EngineState::Starting;
    last_user_ini_time_ = user_ini_time();

    watcher_ = std::make_unique<FileWatcher>(
        *settings_, [this](const CycleRequest& request) { return run_cycle(request); }, *this,
        update_client_.get(), wall_);
    cycle_ = std::make_unique<UploadCycle>(
        *settings_, *upload_manager_, [auth = auth_app_.get()] { return auth->validate_token(); },
        wall_);
    auth_app_->validation = [this] { return validate_token(); };

    monitoring_ = factory.create_monitoring(*this);
    reactivation_ = std::make_unique<ActivationRecovery>(*auth_app_, *settings_, engine_lock_,
                                                         stop_.get_token());
    commands_watch_ = std::make_unique<platform::FolderWatch>(commands_dir_);
    stop_request_.emplace(stop_.get_token(), [this] { on_stop_request(); });
}

// An engine that ends without its shutdown (its start failed) publishes nothing more.
HeadlessTarvel::~HeadlessTarvel() {
    stop_request_.reset();
    {
        std::lock_guard lock(fields_mutex_);
        stop_.request_stop();
        cancel_.set();
    }
    if (watcher_->running()) {
        watcher_->stop_watching();
    }
    wait_for_commands();
    while (!watcher_->join_scheduler(STOP_WAIT_SECONDS)) {
    }
    reactivation_->close();
    while (!reactivation_->wait_idle(STOP_WAIT_SECONDS)) {
    }
}

// On the thread that asks for the stop, at once: the loop may wait behind a running
// cycle for its next pass, and that cycle must give up after the batch in flight.
void HeadlessTarvel::on_stop_request() {
    bool cycle_running = false;
    {
        std::lock_guard lock(fields_mutex_);
        cancel_.set();
        if (state_ != EngineState::Stopped) {
            state_ = EngineState::Stopping;
        }
        cycle_running = cycle_running_;
    }
    // The cancel gives up a request still being sent; one sent whole waits for its
    // answer within the uploader's stop budget, and the service manager must wait too.
    if (cycle_running && on_stop_wait) {
        on_stop_wait(STOP_CYCLE_WAIT + STOP_WAIT_SECONDS);
    }
    commands_watch_->wake();
    write_status();
}

CycleReport HeadlessTarvel::run_cycle(const CycleRequest& request) {
    std::lock_guard lock(engine_lock_);
    // A cycle that waited behind another one must not stage files once the engine stops.
    if (stop_.stop_requested()) {
        log::info("Upload cycle skipped: the engine is stopping");
        return {};
    }
    CycleRequest cycle = request;
    if (cycle.cancel == nullptr) {
        cycle.cancel = &cancel_;
    }
    begin_cycle();
    const CycleReport report = cycle_->run(cycle);
    apply_report(report);
    finish_cycle();
    return report;
}

void HeadlessTarvel::begin_cycle() {
    set_state(EngineState::Uploading);
    monitoring_->action("upload_cycle");
    write_status();
    std::lock_guard fields(fields_mutex_);
    cycle_running_ = true;
}

// The importer's problems come first; the token check, a failed document, an error
// that ended the cycle and the problems with single files follow them.
void HeadlessTarvel::apply_report(const CycleReport& report) {
    set_last_error(report.import_problems.empty()
                       ? std::nullopt
                       : std::optional(joined_problems(report.import_problems)));
    if (report.validation) {
        note_validation(*report.validation);
    }
    if (report.error) {
        set_last_error(*report.error);
        log::error("Upload cycle failed: {}", *report.error);
    } else {
        if (report.failed > 0) {
            const std::string text =
                fmt::format("{} document(s) could not be uploaded.", report.failed);
            set_last_error(text);
            log::error("{}", text);
        }
        std::lock_guard fields(fields_mutex_);
        last_cycle_ = CycleRecord{wall_(), report.accepted, report.failed};
    }
    add_to_last_error(report.problems);
}

void HeadlessTarvel::finish_cycle() {
    try {
        UploadFolders(*settings_).cleanup(false, std::nullopt, cycle_->take_last_pass());
    } catch (const std::exception& e) {
        log::warning("Empty upload folder cleanup deferred ({}).", error_kind(e));
    }
    // A cycle over a large tree frees megabytes that the idle engine would keep.
    platform::release_free_memory();
    refresh_settings_view();
    {
        std::lock_guard lock(fields_mutex_);
        // A manual cycle may end after shutdown published "stopped"; the status must
        // not fall back to "stopping" once the engine has stopped.
        if (!stop_.stop_requested()) {
            state_ = EngineState::Idle;
        } else if (state_ != EngineState::Stopped) {
            state_ = EngineState::Stopping;
        }
    }
    commands_watch_->wake();
    write_status();
    {
        std::lock_guard lock(fields_mutex_);
        cycle_running_ = false;
    }
    cycle_ended_.notify_all();
}

void HeadlessTarvel::recover_at_start() {
    std::lock_guard lock(engine_lock_);
    try {
        cycle_->recover_orphaned_temp_files();
    } catch (const std::exception& e) {
        log::error("Error during orphaned temp file recovery: {}", e.what());
    }
    refresh_settings_view();
}

// The last error while the backend cannot be reached says why and what to check; it
// goes again once the backend answers.
Validation HeadlessTarvel::validate_token() {
    const Validation result = auth_app_->validate_token();
    note_validation(result);
    return result;
}

void HeadlessTarvel::note_validation(const Validation& result) {
    const std::optional<std::string> outage =
        result.server_reachable ? std::nullopt
                                : std::optional(unreachable_text(auth_app_->last_validation_error));
    bool changed = false;
    {
        std::lock_guard lock(fields_mutex_);
        changed = result.server_reachable != server_reachable_ || result.token_valid != auth_valid_;
        server_reachable_ = result.server_reachable;
        auth_valid_ = result.token_valid;
        if (outage) {
            last_error_ = outage;
        } else if (outage_text_ && last_error_ == outage_text_) {
            last_error_.reset();
        }
        outage_text_ = outage;
    }
    if (changed) {
        // Error level, so the error journal and the error mail get a change of
        // connectivity or sign-in once, not once per cycle.
        if (!result.server_reachable) {
            log::error(
                "Archive server is unreachable; uploads are paused until connectivity recovers.");
        } else if (!result.token_valid) {
            log::error(
                "Brovik sign-in is required; uploads are paused until authentication succeeds.");
        }
        write_status();
    }
}

void HeadlessTarvel::validate_sign_in() {
    Validation result;
    try {
        result = validate_token();
    } catch (const std::exception& e) {
        log::warning("Token validation failed: {}", e.what());
        return;
    }
    // An unreachable server says nothing about the token, so a sign-in is asked for only when the
    // server answered.
    if (result.server_reachable && !result.token_valid) {
        sign_in_required();
    } else if (!result.server_reachable) {
        log::warning("Upload server not reachable; will keep retrying on schedule");
    }
}

void HeadlessTarvel::sign_in_required() {
    log::warning(
        "Sign-in required: open 'Brovik Tarvel Server Manager' and sign in. Uploads are paused "
        "until then.");
    write_status();
}

void HeadlessTarvel::update_available(const UpdateInfo& update) {
    log::info(
        "Update available: version {}. Install it from the Server Manager or by running the new "
        "server installer.",
        update.version.empty() ? "unknown" : update.version);
    monitoring_->notify_update(update);
    write_status();
}

void HeadlessTarvel::set_pending_update(std::optional<UpdateInfo> update) {
    std::lock_guard lock(fields_mutex_);
    pending_update_ = std::move(update);
}

// The first pass comes one interval after the start. A stop during the start skips the loop and
// goes straight to shutdown, while an error from start leaves without shutdown and the destructor
// does the cleaning up.
void HeadlessTarvel::run_forever() {
    start();
    while (!wait_for_stop()) {
        loop_once();
    }
    shutdown();
}

// A request file dropped into the commands folder ends the wait at once, where the
// system sends notices of that folder; the pass of every LOOP_INTERVAL_SECONDS finds
// it otherwise.
bool HeadlessTarvel::wait_for_stop() {
    commands_watch_->wait(LOOP_INTERVAL_SECONDS);
    return stop_.stop_requested();
}

void HeadlessTarvel::start() {
    try {
        {
            std::lock_guard lock(engine_lock_);
            refresh_settings_view();
        }
        if (!fs::exists(UploadFolders(*settings_).state_file())) {
            update_folders();
        }
        validate_sign_in();
        watcher_->start_watching();
        start_thread([this] { recover_at_start(); });
        set_state(EngineState::Idle);
        write_status();
    } catch (...) {
        watcher_->stop_watching();
        monitoring_->close();
        throw;
    }
}

void HeadlessTarvel::loop_once() {
    // The settings are followed first, so that commands started in the same pass work with the new
    // ones.
    loop_step([this] { follow_user_ini(); });
    loop_step([this] { handle_commands(); });
    loop_step([this] { tick_reactivation(); });
    loop_step([this] { heartbeat(); });
}

std::int64_t HeadlessTarvel::user_ini_time() const {
    std::error_code ec;
    const auto time = fs::last_write_time(settings_->user_config_file, ec);
    if (ec) {
        // 0 stands for a file whose time cannot be read; a deleted user.ini therefore differs from
        // the stored time and triggers a reload.
        return 0;
    }
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}

// The file's time is looked at without the engine lock, so that a pass during a cycle
// still hands the request files to their threads; only a reload waits for the cycle.
void HeadlessTarvel::follow_user_ini() {
    if (user_ini_time() == last_user_ini_time_) {
        return;
    }
    std::lock_guard lock(engine_lock_);
    log::info("user.ini changed on disk; reloading configuration");
    bool was_valid = false;
    {
        std::lock_guard fields(fields_mutex_);
        was_valid = auth_valid_;
    }
    try {
        settings_->load_config();
    } catch (const std::exception& e) {
        // The settings in force stay; the file is read again once it changes.
        last_user_ini_time_ = user_ini_time();
        const std::string text = fmt::format(
            "user.ini cannot be read ({}); the previous settings stay in force. Correct or "
            "restore {}.",
            e.what(), path_text(settings_->user_config_file));
        set_last_error(text);
        log::error("{}", text);
        write_status();
        return;
    }
    // Loading may have saved defaults, which moves the time again.
    last_user_ini_time_ = user_ini_time();
    monitoring_->reload();
    std::optional<UpdateInfo> pending;
    {
        std::lock_guard fields(fields_mutex_);
        pending = pending_update_;
    }
    monitoring_->notify_update(pending);
    apply_schedule();
    cycle_->set_upload_directories(cycle_->get_upload_directories());
    refresh_settings_view();
    validate_sign_in();
    bool valid = false;
    {
        std::lock_guard fields(fields_mutex_);
        valid = auth_valid_;
    }
    if (valid && !was_valid) {
        log::info("Signed in; uploads resume on the next scheduled cycle");
    }
}

void HeadlessTarvel::apply_schedule() {
    const int minutes =
        settings_->get_int("SETTINGS", "upload_interval_minutes", watcher_->interval_minutes);
    const bool enabled =
        settings_->get_bool("SETTINGS", "schedule_enabled", watcher_->schedule_enabled);
    // A reload that leaves the schedule alone, such as one after a sign-in, must not restart the
    // timer, or each save of user.ini would put off the next cycle.
    if (minutes == watcher_->interval_minutes && enabled == watcher_->schedule_enabled) {
        return;
    }
    log::info("Schedule changed: every {} min, enabled={}", minutes, enabled ? "True" : "False");
    watcher_->interval_minutes = minutes;
    watcher_->schedule_enabled = enabled;
    watcher_->reset_schedule_timer();
}

void HeadlessTarvel::handle_commands() {
    fs::create_directories(commands_dir_);
    for (const std::string_view name : COMMANDS) {
        const fs::path request = commands_dir_ / utf8_path(name);
        std::error_code ec;
        if (platform::entry_kind(request, ec) == platform::EntryKind::Missing) {
            continue;
        }
        // Deleted before acting, so a request that arrives while this one runs is a
        // new request; one that cannot be deleted waits for a later pass.
        if (!fs::remove(request, ec) || ec) {
            continue;
        }
        log::info("Server Manager requested: {}", name);
        monitoring_->action(name);
        start_thread([this, name] { run_command(name); });
    }
}

void HeadlessTarvel::start_thread(std::function<void()> work) {
    std::lock_guard lock(commands_mutex_);
    std::erase_if(command_threads_, [](const std::future<void>& thread) {
        return thread.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    command_threads_.push_back(std::async(std::launch::async, std::move(work)));
}

void HeadlessTarvel::wait_for_commands() {
    std::vector<std::future<void>> threads;
    {
        // The list is swapped out so that the waiting happens without the mutex and
        // handle_commands can go on adding; a command added after this is not waited for.
        std::lock_guard lock(commands_mutex_);
        threads.swap(command_threads_);
    }
    for (auto& thread : threads) {
        thread.wait();
    }
}

void HeadlessTarvel::tick_reactivation() {
    bool reachable = false;
    bool valid = false;
    {
        std::lock_guard fields(fields_mutex_);
        reachable = server_reachable_;
        valid = auth_valid_;
    }
    reactivation_->tick(reachable, valid, wall_());
}

// A heartbeat never waits for a cycle: it reads the settings and the upload tree afresh
// only when the engine lock is free.
void HeadlessTarvel::heartbeat() {
    const auto now = monotonic_();
    if (last_status_write_ && now - *last_status_write_ < STATUS_INTERVAL_SECONDS) {
        return;
    }
    if (std::unique_lock engine(engine_lock_, std::try_to_lock); engine.owns_lock()) {
        refresh_settings_view();
    }
    write_status();
    last_status_write_ = now;
}

// Runs on the command's own thread. An error is logged here because the future is only waited for,
// not read, and would otherwise keep it unseen.
void HeadlessTarvel::run_command(std::string_view name) {
    try {
        if (name == "upload_now") {
            upload_now();
        } else if (name == "retry_failed") {
            retry_failed();
        } else if (name == "check_updates") {
            check_updates();
        } else if (name == "update_folders") {
            update_folders();
        }
    } catch (const std::exception& e) {
        log::error("Command {} failed: {}", name, e.what());
    }
}

void HeadlessTarvel::upload_now() {
    // Tried, not waited for: a request during a manual upload is dropped instead of queued. A
    // scheduled cycle does not hold this mutex; run_cycle's engine lock keeps the two apart.
    std::unique_lock manual(manual_lock_, std::try_to_lock);
    if (!manual.owns_lock()) {
        log::info("Upload already in progress; request ignored");
        return;
    }
    {
        // Shutdown sets the cancel event under the same mutex; a request that comes
        // after it must not clear it and upload while the service stops.
        std::lock_guard lock(fields_mutex_);
        if (stop_.stop_requested()) {
            return;
        }
        // A cancel left over from earlier would end this upload too. A stop that comes after this
        // block sets the event again.
        cancel_.clear();
    }
    const UploadCounts counts = watcher_->manual_upload({}, MANUAL_UPLOAD_READ_TIMEOUT, &cancel_);
    watcher_->reset_schedule_timer();
    log::info("Manual upload finished - success: {}, failed: {}", counts.accepted, counts.failed);
}

void HeadlessTarvel::retry_failed() {
    {
        std::lock_guard lock(engine_lock_);
        const int count = cycle_->retry_failed_uploads();
        log::info("Moved {} failed file(s) back for retry", count);
        refresh_settings_view();
    }
    write_status();
}

void HeadlessTarvel::check_updates() {
    monitoring_->action("check_updates");
    watcher_->check_for_updates();
    write_status();
}

void HeadlessTarvel::update_folders() {
    try {
        const std::vector<std::string> folders = fetch_catalog(*settings_);
        UpdateResult result;
        {
            std::lock_guard lock(engine_lock_);
            result = UploadFolders(*settings_).update(folders);
            cycle_->set_upload_directories(cycle_->get_upload_directories());
        }
        log::info("Upload folders updated: {} created, {} empty folders removed.", result.created,
                  result.removed);
        set_last_error(std::nullopt);
    } catch (const std::exception& e) {
        const std::string text = "Upload folder update failed: " + error_kind(e);
        set_last_error(text);
        log::error("{}", text);
    }
    write_status();
}

void HeadlessTarvel::shutdown() {
    log::info("Brovik Tarvel service engine stopping");
    set_state(EngineState::Stopping);
    // Also sets the cancel event, through on_stop_request, unless the host did first.
    stop_.request_stop();
    write_status();
    bool cycle_ended = true;
    try {
        watcher_->stop_watching();
        cycle_ended = wait_for_cycle();
        watcher_->join_scheduler(STOP_WAIT_SECONDS);
    } catch (const std::exception& e) {
        log::warning("File watcher stop failed: {}", e.what());
    }
    // A cycle that still runs keeps the engine stopping; it is not stopped yet.
    if (cycle_ended) {
        set_state(EngineState::Stopped);
    }
    monitoring_->action("service_stop");
    write_status();
    monitoring_->close();
    reactivation_->close();
    if (cycle_ended) {
        log::info("Brovik Tarvel service engine stopped");
    } else {
        log::warning("Brovik Tarvel service engine stops once its upload cycle has ended");
    }
}

bool HeadlessTarvel::wait_for_cycle() {
    std::unique_lock lock(fields_mutex_);
    if (!cycle_running_) {
        return true;
    }
    log::info("Waiting up to {} s for the upload cycle under way to end", STOP_CYCLE_WAIT.count());
    if (!cycle_ended_.wait_for(lock, STOP_CYCLE_WAIT, [this] { return !cycle_running_; })) {
        log::error("The upload cycle did not end within {} s of the stop", STOP_CYCLE_WAIT.count());
        return false;
    }
    return true;
}

void HeadlessTarvel::set_state(EngineState state) {
    std::lock_guard lock(fields_mutex_);
    state_ = state;
}

void HeadlessTarvel::set_last_error(std::optional<std::string> text) {
    std::lock_guard lock(fields_mutex_);
    last_error_ = std::move(text);
}

void HeadlessTarvel::add_to_last_error(const std::vector<std::string>& texts) {
    if (texts.empty()) {
        return;
    }
    std::lock_guard lock(fields_mutex_);
    std::vector<std::string> all;
    if (last_error_) {
        all.push_back(*last_error_);
    }
    all.insert(all.end(), texts.begin(), texts.end());
    last_error_ = joined_problems(all);
}

json HeadlessTarvel::monitoring_status_snapshot() const {
    std::lock_guard lock(fields_mutex_);
    return monitoring_status_snapshot_;
}

// Under the engine lock, since a reload replaces the settings under it and a cycle moves
// failed files; a status write itself never waits for a cycle.
void HeadlessTarvel::refresh_settings_view() {
    std::string email = settings_->get("AUTH", "email");
    fs::path base_path = settings_->get_base_path();
    const int failed_files = cycle_->get_failed_files_count();
    std::lock_guard lock(fields_mutex_);
    email_ = std::move(email);
    base_path_ = std::move(base_path);
    failed_files_ = failed_files;
}

void HeadlessTarvel::write_status() {
    try {
        std::lock_guard lock(status_lock_);
        const StatusRecord record = status_record();
        {
            std::lock_guard fields(fields_mutex_);
            monitoring_status_snapshot_ = record.to_json();
        }
        write_status_file(status_file_, record);
    } catch (const std::exception& e) {
        note_status_write(e.what());
        return;
    }
    note_status_write(std::nullopt);
}

// A status file that cannot be written (a full data folder) makes the client look dead
// to the Server Manager, the monitoring and --status: that is said once while it lasts,
// also to the host, which tells the system's log and the service manager, since the
// client's own log may lie on the same full disk.
void HeadlessTarvel::note_status_write(const std::optional<std::string>& failure) {
    if (status_write_failing_.exchange(failure.has_value()) == failure.has_value()) {
        if (failure) {
            log::debug("Status write failed: {}", *failure);
        }
        return;
    }
    std::optional<std::string> trouble;
    if (failure) {
        trouble = fmt::format(
            "The status file {} cannot be written ({}); the Server Manager and --status show "
            "this client as not responding while uploads go on. Free space in the data folder "
            "{}.",
            path_text(status_file_), *failure, path_text(status_file_.parent_path()));
        log::error("{}", *trouble);
    } else {
        log::info("The status file {} is written again.", path_text(status_file_));
    }
    if (on_status_trouble) {
        try {
            on_status_trouble(trouble);
        } catch (const std::exception& e) {
            log::debug("Status trouble report failed: {}", e.what());
        }
    }
}

StatusRecord HeadlessTarvel::status_record() {
    const TimingInfo timing = watcher_->get_timing_info();
    const ReactivationStatus reactivation = reactivation_->status();
    std::optional<MonitoringStatus> monitoring = monitoring_->status();
    const bool schedule_enabled = watcher_->schedule_enabled;
    const int interval_minutes = watcher_->interval_minutes;

    fs::path base_path;
    {
        std::lock_guard lock(fields_mutex_);
        base_path = base_path_;
    }
    StatusRecord record;
    if (update_client_) {
        record.update_last_checked = update_client_->last_checked();
        record.update_check_error = update_client_->last_error();
    }
    try {
        record.statistics = upload_totals(UploadStatistics(base_path / SYSTEM_DIR_NAME).read());
        record.statistics_valid = true;
    } catch (const std::exception&) {
        record.statistics.reset();
        record.statistics_valid = false;
    }

    std::lock_guard lock(fields_mutex_);
    record.pid = pid_;
    record.windows_account = windows_account_;
    record.version = VERSION;
    record.state = state_;
    record.started_at = status_time(started_at_);
    record.heartbeat = status_time(wall_());
    record.server_reachable = server_reachable_;
    record.auth_valid = auth_valid_;
    record.activation_required = server_reachable_ && !auth_valid_;
    record.reactivation = reactivation;
    record.email = email_;
    record.base_path = path_text(base_path_);
    record.schedule_enabled = schedule_enabled;
    record.interval_minutes = interval_minutes;
    record.last_upload_time = timing.last_upload_time;
    record.next_upload_time = timing.next_upload_time;
    if (last_cycle_) {
        record.last_cycle = CycleSummary{status_time(last_cycle_->finished_at),
                                         last_cycle_->success, last_cycle_->failed};
    }
    record.failed_files = failed_files_;
    if (pending_update_) {
        record.pending_update = pending_update_->version;
        record.update_url = pending_update_->download_url;
    }
    record.last_error = last_error_;
    record.monitoring = std::move(monitoring);
    return record;
}

}  // namespace tarvel::core
