#include "core/signin/activation_recovery.hpp"

#include <fmt/format.h>

#include <fstream>
#include <iterator>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/protected_secret.hpp"
#include "core/signin/auth_app.hpp"
#include "crypto/crypto.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view STATE_FILE_NAME = "reactivation.json";
// Polls after a request come no closer than this (and no faster than the engine loop).
constexpr double POLL_SPACING_SECONDS = 5;
constexpr auto CLOSE_WAIT = 1s;

double seconds_of(ActivationRecovery::TimePoint time) {
    return std::chrono::duration<double>(time.time_since_epoch()).count();
}

constexpr double seconds_of(std::chrono::seconds span) {
    return static_cast<double>(span.count());
}

// Members of another type count as missing, so a hand-edited file cannot stop the loop.
std::string text_member(const json& state, const char* name) {
    const auto found = state.find(name);
    return found != state.end() && found->is_string() ? found->get<std::string>() : std::string();
}

double number_member(const json& state, const char* name) {
    const auto found = state.find(name);
    return found != state.end() && found->is_number() ? found->get<double>() : 0.0;
}

json read_state(const fs::path& path) {
    if (!fs::exists(path)) {
        return json::object();
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw OSError(fmt::format("Cannot read {}", path_text(path)));
    }
    const std::string content{std::istreambuf_iterator<char>(in), {}};
    json state;
    try {
        state = json::parse(content);
    } catch (const json::exception& e) {
        throw JSONDecodeError(fmt::format("{}: {}", path_text(path), e.what()));
    }
    if (!state.is_object()) {
        throw JSONDecodeError(fmt::format("{}: not a JSON object", path_text(path)));
    }
    return state;
}

}  // namespace

ActivationRecovery::ActivationRecovery(AuthApp& auth_app, ConfigFact& settings,
                                       std::mutex& engine_lock, std::stop_token stop_event)
    : auth_app_(auth_app),
      settings_(settings),
      engine_lock_(engine_lock),
      stop_event_(std::move(stop_event)),
      state_file_(settings.user_config_file.parent_path() / STATE_FILE_NAME),
      state_(read_state(state_file_)) {}

ActivationRecovery::~ActivationRecovery() {
    close();
}

AccountIdentity ActivationRecovery::identity() const {
    AccountIdentity identity{
        settings_.get("AUTH", "oauth_token"), settings_.get("AUTH", "email"), {}};
    std::string joined = identity.email;
    // The NUL keeps the two parts apart: without it the pairs ab, c and a, bc would both join to
    // abc and share a hash.
    joined.push_back('\0');
    joined += identity.token;
    identity.hash = crypto::sha256_hex(joined);
    return identity;
}

ReactivationStatus ActivationRecovery::status() const {
    std::lock_guard lock(state_mutex_);
    ReactivationStatus status;
    if (const std::string result = text_member(state_, "result"); !result.empty()) {
        status.state = result;
    }
    status.last_attempt = number_member(state_, "last_attempt");
    status.next_attempt = status.last_attempt != 0 ? status.last_attempt + seconds_of(INTERVAL) : 0;
    status.pending = !text_member(state_, "guid").empty();
    return status;
}

void ActivationRecovery::save() {
    json copy;
    {
        std::lock_guard lock(state_mutex_);
        copy = state_;
    }
    const auto file_lock = storage_lock(state_file_);
    write_json(state_file_, copy);
}

bool ActivationRecovery::busy() const {
    std::lock_guard lock(worker_mutex_);
    return worker_running_;
}

bool ActivationRecovery::pending() const {
    std::lock_guard lock(state_mutex_);
    return !text_member(state_, "guid").empty();
}

void ActivationRecovery::set_result(std::string_view result, bool clear_pending) {
    std::lock_guard lock(state_mutex_);
    state_["result"] = result;
    if (clear_pending) {
        state_["guid"] = "";
    }
}

void ActivationRecovery::end_pending(std::string_view result) {
    set_result(result, true);
    save();
}

void ActivationRecovery::tick(bool server_reachable, bool sign_in_valid,
                              std::optional<TimePoint> now) {
    // Checked before the engine lock is taken: a worker holds that lock throughout its backend
    // call, so waiting for it here would stall the engine loop.
    if (stop_event_.stop_requested() || busy()) {
        return;
    }
    // Cycles validate (and so set activation_required) and reloads replace the settings
    // on other threads, always under the engine lock.
    std::lock_guard engine(engine_lock_);
    const double at = seconds_of(now.value_or(std::chrono::system_clock::now()));
    const AccountIdentity current = identity();
    bool is_pending = pending();
    // Validation reports a stored token as valid while the server cannot be reached, so
    // sign_in_valid counts only together with server_reachable.
    if (current.token.empty() || current.email.empty() || (server_reachable && sign_in_valid)) {
        if (is_pending) {
            end_pending(current.token.empty() ? "cancelled" : "active");
        }
        return;
    }
    double last_attempt = 0;
    double expires_at = 0;
    std::string stored_identity;
    double next_poll = 0;
    {
        std::lock_guard lock(state_mutex_);
        last_attempt = number_member(state_, "last_attempt");
        expires_at = number_member(state_, "expires_at");
        stored_identity = text_member(state_, "identity");
        next_poll = next_poll_;
    }
    // The guid belongs to the account that asked for it. After a sign-in with another token or
    // address the hashes differ, and polling on could replace the new sign-in.
    if (is_pending && stored_identity != current.hash) {
        end_pending("account_changed");
        return;
    }
    // A request made at 1000 runs out at 1120. Clearing is_pending lets the checks below go on as
    // if nothing were pending, but last_attempt still holds back the next request until 4600.
    if (is_pending && at >= expires_at) {
        end_pending("awaiting_next_hour");
        is_pending = false;
    }
    // next_poll_ is not in the file, so after a restart it is 0 and a request still pending is
    // polled at once.
    if (is_pending && at < next_poll) {
        return;
    }
    // A new request needs a reachable server, a rejection that asks for activation and a full hour
    // since the last one. A pending request is polled without these, so an outage does not end it.
    if (!is_pending && (!(server_reachable && auth_app_.activation_required) ||
                        at < last_attempt + seconds_of(INTERVAL))) {
        return;
    }
    start_worker(is_pending, at, current.hash);
}

void ActivationRecovery::start_worker(bool is_pending, double now, std::string identity_hash) {
    {
        std::lock_guard lock(worker_mutex_);
        worker_running_ = true;
    }
    // The previous worker has finished its step; assigning joins its thread.
    worker_ = std::jthread(
        [this, is_pending, now, hash = std::move(identity_hash)](std::stop_token worker_stop) {
            // run_step has let go of the engine lock when it returns, before the flag drops. tick
            // holds that lock while the old thread is joined, so lowering the flag earlier could
            // deadlock the two.
            run_step(std::move(worker_stop), is_pending, now, hash);
            std::lock_guard lock(worker_mutex_);
            worker_running_ = false;
            worker_idle_.notify_all();
        });
}

void ActivationRecovery::run_step(std::stop_token worker_stop, bool is_pending, double now,
                                  const std::string& identity_hash) {
    try {
        std::lock_guard engine(engine_lock_);
        // The settings may have changed while the worker waited for the lock, so the identity is
        // built anew and compared with the hash tick decided on. On a mismatch or a stop the state
        // stays as it was.
        settings_.load_config();
        const AccountIdentity current = identity();
        if (stop_event_.stop_requested() || worker_stop.stop_requested() || current.token.empty() ||
            current.hash != identity_hash) {
            return;
        }
        if (is_pending) {
            poll(worker_stop, now, current);
        } else {
            request(now, current);
        }
        save();
    } catch (const std::exception& e) {
        fail(now, e);
    }
}

void ActivationRecovery::poll(std::stop_token worker_stop, double now,
                              const AccountIdentity& current) {
    std::string guid;
    {
        std::lock_guard lock(state_mutex_);
        // Counted from the tick that started the step and set before the call, so a poll that
        // comes back with an error is spaced too: one started at 1000 allows the next from 1005.
        next_poll_ = now + POLL_SPACING_SECONDS;
        guid = text_member(state_, "guid");
    }
    const PollResult polled = auth_app_.poll_token(reveal(guid));
    if (polled.outcome == "success" && polled.token) {
        // The call can take seconds, so the account is compared again before the token is stored;
        // otherwise a sign-in made meanwhile would be overwritten.
        settings_.load_config();
        if (identity().hash != current.hash || stop_event_.stop_requested() ||
            worker_stop.stop_requested()) {
            set_result("account_changed", true);
            return;
        }
        const SaveResult saved = auth_app_.save_and_validate_token(*polled.token, current.email);
        set_result(saved.validated ? "reactivated" : "validation_failed", true);
        if (saved.validated) {
            log::info("Client reactivated after customer confirmation.");
        }
        return;
    }
    if (polled.outcome == "rate_limit") {
        set_result("rate_limit", true);
        return;
    }
    // The outcomes pending and error both land here and keep the guid, so a network failure during
    // a poll is retried until expires_at.
    set_result("awaiting_confirmation", false);
}

void ActivationRecovery::request(double now, const AccountIdentity& current) {
    {
        std::lock_guard lock(state_mutex_);
        state_["result"] = "requesting";
        state_["last_attempt"] = now;
        state_["identity"] = current.hash;
        state_["guid"] = "";
    }
    // Saved before the call, so a crash during it still counts as this hour's request.
    save();
    const InitiateResult initiated = auth_app_.initiate_auth(current.email);
    // An empty guid stands for nothing pending, so a success without one has to count as refused.
    const bool accepted =
        initiated.success && initiated.activation_guid && !initiated.activation_guid->empty();
    const std::string guid = accepted ? protect(*initiated.activation_guid) : "";
    {
        std::lock_guard lock(state_mutex_);
        state_["guid"] = guid;
        state_["result"] = accepted ? "awaiting_confirmation" : "request_failed";
        state_["expires_at"] = now + seconds_of(LINK_LIFETIME);
    }
    if (accepted) {
        log::warning(
            "Account activation required; the server was asked to send a reactivation email. "
            "Next request in one hour.");
    } else {
        log::error("Hourly account reactivation request failed; retrying in one hour.");
    }
}

void ActivationRecovery::fail(double now, const std::exception& error) {
    {
        std::lock_guard lock(state_mutex_);
        // A failing poll keeps the time of its request: with last_attempt at 1000 and a failure at
        // 1010, the next request stays due at 4600 and does not move to 4610.
        if (!state_.contains("last_attempt")) {
            state_["last_attempt"] = now;
        }
        state_["guid"] = "";
        state_["result"] = "failed";
    }
    log::error("Account reactivation could not be completed ({}).", error_kind(error));
    try {
        save();
    } catch (const std::exception&) {
        // The state in memory stays the truth; the next change writes it again.
    }
}

bool ActivationRecovery::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(worker_mutex_);
    return worker_idle_.wait_for(lock, limit, [this] { return !worker_running_; });
}

void ActivationRecovery::close() {
    // The stop is looked at only between calls, in run_step and poll, so a call in progress runs
    // to its end. With no worker started yet this does nothing.
    worker_.request_stop();
    wait_idle(CLOSE_WAIT);
}

}  // namespace tarvel::core
