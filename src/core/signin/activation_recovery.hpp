#pragma once
// Brings a client back when the backend declares its sign-in expired or inactive and
// nobody is at the server to sign in again: at most once an hour it asks the backend
// to mail a reactivation link to the signed-in address, polls for the new token for
// a short while after that, and stores the token once the customer has confirmed.
// The state lives in reactivation.json, so a restarting service cannot send mails
// more often than once an hour.
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

namespace tarvel::core {

class AuthApp;
class ConfigFact;

struct AccountIdentity {
    std::string token;
    std::string email;  // without surrounding blanks
    // SHA-256 hex of email, NUL, token: names the account without holding the token.
    std::string hash;
};

// The reactivation as status.json tells it.
struct ReactivationStatus {
    // "idle" before the first attempt, else the last attempt's result.
    std::string state = "idle";
    // Seconds since 1970; 0 before the first attempt.
    double last_attempt = 0;
    double next_attempt = 0;
    // A reactivation mail waits for its confirmation.
    bool pending = false;

    bool operator==(const ReactivationStatus&) const = default;
};

class ActivationRecovery {
  public:
    using TimePoint = std::chrono::system_clock::time_point;

    // The least time between two reactivation requests.
    static constexpr std::chrono::seconds INTERVAL{3600};
    // How long after a request the token is polled for.
    static constexpr std::chrono::seconds LINK_LIFETIME{120};

    // Reads reactivation.json beside the settings' user.ini. Throws JSONDecodeError
    // for a file that does not hold a JSON object; the file is left as it is. The
    // arguments must outlive this object; engine_lock is the engine's lock that
    // serialises cycles and settings reloads, stop_event the engine's stop.
    ActivationRecovery(AuthApp& auth_app, ConfigFact& settings, std::mutex& engine_lock,
                       std::stop_token stop_event);
    // Closes, then waits for a worker still inside a backend call.
    ~ActivationRecovery();
    ActivationRecovery(const ActivationRecovery&) = delete;
    ActivationRecovery& operator=(const ActivationRecovery&) = delete;

    const std::filesystem::path& state_file() const { return state_file_; }

    // From the settings in memory.
    AccountIdentity identity() const;
    // The record published in status.json.
    ReactivationStatus status() const;
    // Writes the state under the file's storage lock.
    void save();
    // Called on every engine loop pass with the last validation's results; starts the
    // step that is due, if any, on the worker thread. `now` defaults to the clock.
    void tick(bool server_reachable, bool sign_in_valid, std::optional<TimePoint> now = {});
    // Waits up to `limit` for a running step; true when none runs any more.
    bool wait_idle(std::chrono::milliseconds limit);
    // Asks a running step to end and waits for it up to one second.
    void close();

  private:
    bool busy() const;
    bool pending() const;
    // Sets the result, clearing the pending request when asked to.
    void set_result(std::string_view result, bool clear_pending);
    void end_pending(std::string_view result);
    void start_worker(bool pending, double now, std::string identity_hash);
    void run_step(std::stop_token worker_stop, bool pending, double now,
                  const std::string& identity_hash);
    void poll(std::stop_token worker_stop, double now, const AccountIdentity& identity);
    void request(double now, const AccountIdentity& identity);
    void fail(double now, const std::exception& error);

    AuthApp& auth_app_;
    ConfigFact& settings_;
    std::mutex& engine_lock_;
    std::stop_token stop_event_;
    std::filesystem::path state_file_;

    // Written by the engine thread and the worker, never both at once; read by the
    // status writers of other threads.
    mutable std::mutex state_mutex_;
    nlohmann::ordered_json state_;
    double next_poll_ = 0;

    mutable std::mutex worker_mutex_;
    std::condition_variable worker_idle_;
    bool worker_running_ = false;
    // Last, so it is joined before anything the worker uses goes.
    std::jthread worker_;
};

}  // namespace tarvel::core
