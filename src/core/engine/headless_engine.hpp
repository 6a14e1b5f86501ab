#pragma once
// The upload engine of one client for the life of its service (or of a console run).
// It builds the upload pipeline around the client's settings, runs a two-second
// control loop, and meets the other processes only through files in the client's data
// folder: it follows user.ini when the sign-in dialog or the Server Manager changes it,
// publishes its state in status.json, and obeys the empty request files that the
// Server Manager drops into the commands folder, at once where the system sends
// notices of that folder.
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "core/engine/base_service_monitoring.hpp"
#include "core/engine/engine_factory.hpp"
#include "core/engine/status_record.hpp"
#include "core/runtime/cancel_event.hpp"
#include "core/runtime/client_context.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/signin/auth_app.hpp"
#include "core/upload/file_watcher.hpp"
#include "core/upload/update_client.hpp"
#include "core/upload/upload_cycle.hpp"
#include "core/upload/upload_manager.hpp"
#include "platforms/base/file_lock.hpp"
#include "platforms/base/folder_watch.hpp"

namespace tarvel::platform {
class PlatformManager;
}

namespace tarvel::core {

class ActivationRecovery;
class ConfigFact;
class SessionManager;
class UploadManager;

inline constexpr std::chrono::seconds LOOP_INTERVAL_SECONDS{2};
inline constexpr std::chrono::seconds STATUS_INTERVAL_SECONDS{15};
inline constexpr std::chrono::seconds STOP_WAIT_SECONDS{10};
// The request files of the commands folder, handled in this order.
inline constexpr std::array<std::string_view, 4> COMMANDS{"upload_now", "retry_failed",
                                                          "check_updates", "update_folders"};
inline constexpr std::chrono::seconds MANUAL_UPLOAD_READ_TIMEOUT{60};
// How long a stop waits for a running cycle: the uploader's wait for the answer to a
// request sent whole, and the backup and requeue after it.
inline constexpr std::chrono::seconds STOP_CYCLE_WAIT = STOP_ANSWER_WAIT + STOP_WAIT_SECONDS;
// Held in the client's data folder by its one engine for the engine's whole life.
inline constexpr std::string_view ENGINE_LOCK_NAME = "engine.lock";

// Another engine (a service, an orphan of one, or a console run) already runs for the
// client.
TARVEL_DEFINE_ERROR(EngineAlreadyRunning, Error);

class HeadlessTarvel final : public MainApp {
  public:
    // Builds the pipeline of the client: takes its engine lock, loads (or
    // creates) its user.ini, sets up its logging and takes its update client and
    // monitoring companion from the factory. Throws EngineAlreadyRunning while another
    // engine holds the lock, and what the settings, the watcher or the reactivation
    // state raise; the host builds a new engine later. Without a stop event the engine
    // makes its own. Setting the stop event cancels a running upload at once and
    // publishes "stopping"; no cycle starts after it. The wall clock gives the times the
    // engine publishes and hands to the watcher, the monotonic one the heartbeat
    // interval.
    HeadlessTarvel(ClientContext client, const EngineFactory& factory,
                   std::optional<std::stop_source> stop_event = std::nullopt,
                   Clock wall = std::chrono::system_clock::now,
                   MonotonicClock monotonic = std::chrono::steady_clock::now);
    // Stops whatever still runs and waits for every thread the engine started.
    ~HeadlessTarvel() override;
    HeadlessTarvel(const HeadlessTarvel&) = delete;
    HeadlessTarvel& operator=(const HeadlessTarvel&) = delete;

    // Starts, runs the loop every LOOP_INTERVAL_SECONDS until the stop event is set,
    // then shuts down. Blocks the calling thread; start errors reach the caller.
    void run_forever();
    // Fetches the folder catalogue when it never was, validates the sign-in and starts
    // the watcher. On an error the watcher is stopped, the monitoring closed and the
    // error passed on.
    void start();
    // One pass of the loop: follow user.ini, handle the commands folder, tick the
    // reactivation, and write the status when STATUS_INTERVAL_SECONDS have passed.
    // A failing step is logged and the others still run.
    void loop_once();
    // Cancels a running upload, waits up to STOP_WAIT_SECONDS for the scheduler and
    // publishes the state "stopped".
    void shutdown();

    // Publishes status.json now; never fails. The parts that come from the settings and
    // the upload tree are those read when the engine last held its lock.
    void write_status() override;
    // Called when status.json stops being written, with what to do, and with none once it
    // is written again. Set before the engine starts.
    std::function<void(const std::optional<std::string>& trouble)> on_status_trouble;
    void set_pending_update(std::optional<UpdateInfo> update) override;
    void update_available(const UpdateInfo& update) override;
    void timing_changed(const TimingInfo&) override { write_status(); }

    // Waits for the command threads started so far.
    void wait_for_commands();

    // Told, when the stop must wait for a running cycle, how long the stop may now take;
    // the service host passes it on to its service manager.
    std::function<void(std::chrono::milliseconds)> on_stop_wait;

    const ClientContext& client() const { return client_; }
    ConfigFact& settings() { return *settings_; }
    // None when the factory gave none.
    UpdateClient* update_client() const { return update_client_.get(); }
    std::stop_source stop_event() const { return stop_; }
    const CancelEvent& cancel_event() const { return cancel_; }
    // The last status record written; empty before the first write.
    nlohmann::ordered_json monitoring_status_snapshot() const;
    const std::filesystem::path& status_file() const { return status_file_; }
    const std::filesystem::path& commands_dir() const { return commands_dir_; }

  private:
    struct CycleRecord {
        std::chrono::system_clock::time_point finished_at;
        int success = 0;
        int failed = 0;
    };

    void on_stop_request();
    // The watcher's runner: the import and one cycle under the engine lock.
    CycleReport run_cycle(const CycleRequest& request);
    void begin_cycle();
    void apply_report(const CycleReport& report);
    void finish_cycle();
    // In a command thread at start, so that a long recovery keeps no request waiting.
    void recover_at_start();
    // True when no cycle runs any more; waits up to STOP_CYCLE_WAIT for a running one.
    bool wait_for_cycle();
    Validation validate_token();
    // Stores a validation's answer; a change is logged and published.
    void note_validation(const Validation& result);
    void validate_sign_in();
    void sign_in_required();

    bool wait_for_stop();
    void follow_user_ini();
    void apply_schedule();
    void handle_commands();
    void tick_reactivation();
    void heartbeat();

    // A thread that the destructor and wait_for_commands wait for.
    void start_thread(std::function<void()> work);
    void run_command(std::string_view name);
    void upload_now();
    void retry_failed();
    void check_updates();
    void update_folders();

    void set_state(EngineState state);
    void set_last_error(std::optional<std::string> text);
    // Appends the texts to the last error, joined by "; ".
    void add_to_last_error(const std::vector<std::string>& texts);
    std::int64_t user_ini_time() const;
    // Reads the settings and the upload tree for the status; the engine lock is held.
    void refresh_settings_view();
    StatusRecord status_record();
    void note_status_write(const std::optional<std::string>& failure);

    ClientContext client_;
    // Before the rest, so that it is let go only after everything else has ended.
    platform::FileLock instance_lock_;
    std::stop_source stop_;
    CancelEvent cancel_;
    Clock wall_;
    MonotonicClock monotonic_;
    std::chrono::system_clock::time_point started_at_;
    std::string windows_account_;
    int pid_ = 0;

    std::shared_ptr<platform::PlatformManager> platform_manager_;
    std::unique_ptr<ConfigFact> settings_;
    std::filesystem::path status_file_;
    std::filesystem::path commands_dir_;
    std::unique_ptr<UploadManager> upload_manager_;
    std::unique_ptr<SessionManager> session_manager_;
    std::unique_ptr<UpdateClient> update_client_;
    std::unique_ptr<AuthApp> auth_app_;

    // Guards the fields below it; never held while calling out.
    mutable std::mutex fields_mutex_;
    EngineState state_ = EngineState::Starting;
    bool server_reachable_ = false;
    // The last error set while the backend could not be reached.
    std::optional<std::string> outage_text_;
    bool auth_valid_ = false;
    std::optional<UpdateInfo> pending_update_;
    std::optional<CycleRecord> last_cycle_;
    std::optional<std::string> last_error_;
    bool cycle_running_ = false;
    std::condition_variable cycle_ended_;
    // The parts of the status that come from the settings and the upload tree, read
    // under the engine lock after each cycle, reload and retry and at each heartbeat
    // that finds the lock free; a write during a cycle shows the values from before it.
    std::string email_;
    std::filesystem::path base_path_;
    int failed_files_ = 0;
    nlohmann::ordered_json monitoring_status_snapshot_ = nlohmann::ordered_json::object();

    std::mutex status_lock_;
    std::atomic<bool> status_write_failing_ = false;
    // Held while a manual upload is pending or running; tried, never waited for.
    std::mutex manual_lock_;
    // Serialises everything that touches the upload tree or the settings: cycles,
    // recovery, retries, folder updates, reloads and the reactivation's backend exchange.
    std::mutex engine_lock_;
    // The loop's thread only.
    std::int64_t last_user_ini_time_ = 0;
    std::optional<std::chrono::steady_clock::time_point> last_status_write_;

    std::unique_ptr<UploadCycle> cycle_;
    // After the cycle, so that its thread ends before the cycle goes.
    std::unique_ptr<FileWatcher> watcher_;
    std::unique_ptr<BaseServiceMonitoring> monitoring_;
    std::unique_ptr<ActivationRecovery> reactivation_;

    std::mutex commands_mutex_;
    std::vector<std::future<void>> command_threads_;
    // Ends the loop's wait when a request arrives or the stop is asked for.
    std::unique_ptr<platform::FolderWatch> commands_watch_;
    // Last, so that it goes before anything it uses.
    std::optional<std::stop_callback<std::function<void()>>> stop_request_;
};

}  // namespace tarvel::core
