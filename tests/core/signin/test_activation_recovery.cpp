/*
 * Takes a client whose sign-in the backend no longer accepts through the whole recovery: request a
 * reactivation email, poll for the confirmed token, store it, or wait out the hour. The fixture
 * signs one client in through user.ini, runs it against a local standin backend and hands every
 * tick its time, so an hour passes in one call. Most tests pass a validation result to tick_at and
 * then compare the standin's counters, the recovery's status and reactivation.json. That file
 * carries an attempt from one recovery object to the next, which is why tests delete, damage or
 * write it before building a new one.
 */
#include "core/signin/activation_recovery.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/protected_secret.hpp"
#include "core/signin/auth_app.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using test::ScopedEnv;
using test::Standin;
using TimePoint = ActivationRecovery::TimePoint;

constexpr const char* TOKEN = "reactivation-test-token-0123456789";
constexpr const char* EMAIL = "ops@example.com";
// The same instant in two forms: ticks take T0, while the status and the state file hold seconds
// as doubles and are compared with T0_SECONDS. The two must change together.
const TimePoint T0 = std::chrono::system_clock::from_time_t(1'700'000'000);
constexpr double T0_SECONDS = 1'700'000'000;

// One client signed in with TOKEN against a standin that knows it, and the recovery
// an engine would build for it. Time is given to every tick, never waited for.
class ActivationRecoveryTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    ScopedEnv no_dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv no_dev_mode_alias{"DEV_MODE", std::nullopt};
    Standin standin{{"--token", TOKEN}};
    // Takes its value from the standin, so it has to stay declared after it: members are built in
    // the order of their declaration.
    ScopedEnv trust{"SSL_CERT_FILE", standin.ca_file().string()};
    test::LogCapture logs;
    std::unique_ptr<ConfigFact> config;
    std::unique_ptr<AuthApp> auth;
    std::mutex engine_lock;
    std::stop_source stop;
    // Declared last and so destroyed first. Its destructor waits for a running worker, and auth,
    // config and engine_lock, which it was given, must still exist at that point.
    std::unique_ptr<ActivationRecovery> recovery;

    fs::path client_dir() const { return machine.root() / "client"; }
    fs::path state_file() const { return client_dir() / "reactivation.json"; }

    void SetUp() override {
        test::write_file(client_dir() / "user.ini",
                         fmt::format("[AUTH]\noauth_token = {}\nemail = {}\n\n[SETTINGS]\n"
                                     "upload_url = {}\n",
                                     TOKEN, EMAIL, standin.base_url()));
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, client_dir());
        auth = std::make_unique<AuthApp>(*config);
        restart();
    }

    // A service restart: the state comes back from reactivation.json.
    void restart() {
        // Dropped before the next one is built. With the assignment alone, the new recovery would
        // be constructed first and could read the state file while the old worker still writes it.
        recovery.reset();
        recovery =
            std::make_unique<ActivationRecovery>(*auth, *config, engine_lock, stop.get_token());
    }
    // The backend declares the session inactive; the engine's validation notices.
    Validation deactivate_session() {
        standin.control({{"deactivate_tokens", {TOKEN}}});
        return auth->validate_token();
    }
    // One engine loop pass at T0 + seconds, waiting for the step it starts.
    void tick_at(double seconds, Validation validation = {true, false}) {
        recovery->tick(validation.server_reachable, validation.token_valid,
                       T0 + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                std::chrono::duration<double>(seconds)));
        // The step runs on a worker, so checks made after a tick would race with it without this
        // wait. The 30 seconds are a ceiling, not a delay. A failure here ends the helper only,
        // and the calling test goes on.
        ASSERT_TRUE(recovery->wait_idle(30s));
    }
    int requests(const std::string& endpoint) {
        // The empty object is sent just to get the standin's record back. An endpoint without a
        // counter reads as 0, so a test can check that a call never happened.
        return standin.control(json::object())["requests"].value(endpoint, 0);
    }
    std::vector<std::string> activation_guids() {
        // Kept in a named variable because the loop below walks over a part of it; a part of a
        // temporary would dangle once the range was bound.
        const json record = standin.control(json::object());
        std::vector<std::string> guids;
        for (const auto& activation : record["activations"]) {
            guids.push_back(activation["guid"].get<std::string>());
        }
        return guids;
    }
    // Reads what is on disk, while state() and pending() ask the living object. Parsing throws
    // when the file is missing or cut short, so a test calls this only once an attempt has been
    // written.
    json stored_state() const { return json::parse(test::read_file(state_file())); }
    std::string state() const { return recovery->status().state; }
    bool pending() const { return recovery->status().pending; }
};

TEST_F(ActivationRecoveryTest, OnlyAnExpiredOrInactiveSignInStartsARequest) {
    struct Case {
        std::string name;
        // Either a whole answer with status and body, or a bare number for the status alone.
        json validate;  // the scripted answer of the validate call
        bool requested;
    };
    const std::vector<Case> cases = {
        {"403 inactive", {{"status", 403}, {"body", {{"error", "SESSION_INACTIVE"}}}}, true},
        {"401", {{"status", 401}, {"body", "expired"}}, true},
        {"403 without marker", {{"status", 403}, {"body", {{"error", "forbidden"}}}}, false},
        {"backend down", 503, false},
        {"valid", 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case ticks at T0, so an attempt remembered from the case before would hold this one
        // back for an hour. The file has to go before restart(), since the constructor reads it.
        fs::remove(state_file());
        restart();
        standin.control({{"script", {{"validate", {c.validate}}}}, {"reset_counters", true}});
        // Raised by hand so that the cases expecting no request start from the same flag as the
        // others and cannot pass merely because it was never set.
        auth->activation_required = true;
        const Validation validation = auth->validate_token();

        tick_at(0, validation);

        EXPECT_EQ(requests("initiate"), c.requested ? 1 : 0);
        EXPECT_EQ(pending(), c.requested);
        EXPECT_EQ(state(), c.requested ? "awaiting_confirmation" : "idle");
    }
}

TEST_F(ActivationRecoveryTest, AtMostOneRequestAnHourAlsoAcrossRestarts) {
    const Validation inactive = deactivate_session();
    ASSERT_TRUE(auth->activation_required);

    // The request at 0 s sets two limits: the link lapses at 120 s and the next request is due at
    // 3600 s. The ticks below fall after the first limit, one second short of the second, and
    // exactly on it.
    tick_at(0, inactive);
    EXPECT_EQ(requests("initiate"), 1);
    EXPECT_TRUE(logs.has(log::Level::Warning,
                         "Account activation required; the server was asked to send a "
                         "reactivation email. Next request in one hour."));
    const ReactivationStatus status = recovery->status();
    EXPECT_EQ(status.state, "awaiting_confirmation");
    EXPECT_DOUBLE_EQ(status.last_attempt, T0_SECONDS);
    EXPECT_DOUBLE_EQ(status.next_attempt, T0_SECONDS + 3600);
    EXPECT_EQ(stored_state()["expires_at"].get<double>(), T0_SECONDS + 120);

    tick_at(130, inactive);
    EXPECT_EQ(state(), "awaiting_next_hour");
    EXPECT_FALSE(pending());

    // The new object knows of the attempt only through the state file. Had it forgotten
    // last_attempt, the tick at 1800 s would send a second email within the hour.
    restart();
    EXPECT_EQ(state(), "awaiting_next_hour");
    tick_at(1800, inactive);
    tick_at(3599, inactive);
    EXPECT_EQ(requests("initiate"), 1);
    EXPECT_DOUBLE_EQ(recovery->status().next_attempt, T0_SECONDS + 3600);

    // The limit itself counts as due. The next hour runs from this second attempt, so 3600 + 3600
    // gives 7200.
    tick_at(3600, inactive);
    EXPECT_EQ(requests("initiate"), 2);
    EXPECT_TRUE(pending());
    EXPECT_DOUBLE_EQ(recovery->status().next_attempt, T0_SECONDS + 7200);
}

TEST_F(ActivationRecoveryTest, ConfirmedLinkBringsTheNewTokenIntoUserIni) {
    const Validation inactive = deactivate_session();
    tick_at(0, inactive);
    ASSERT_EQ(activation_guids().size(), 1u);

    // The first poll does not wait 5 seconds after the request, but later polls keep that
    // distance: polled at 2 s, refused at 4 s, polled again at 7 s, exactly 5 seconds after the
    // first.
    tick_at(2, inactive);
    EXPECT_EQ(requests("token"), 1);
    EXPECT_EQ(state(), "awaiting_confirmation");
    tick_at(4, inactive);
    EXPECT_EQ(requests("token"), 1) << "polls come at most every 5 seconds";

    standin.control({{"confirm", activation_guids()}});
    tick_at(7, inactive);

    EXPECT_EQ(requests("token"), 2);
    EXPECT_EQ(state(), "reactivated");
    EXPECT_FALSE(pending());
    EXPECT_TRUE(logs.has(log::Level::Info, "Client reactivated after customer confirmation."));
    // A fresh ConfigFact reads user.ini from disk, which shows that the token was saved and not
    // just held in memory. The raw text must not contain it, so the file keeps it in another form
    // than get() returns.
    ConfigFact reloaded({}, nullptr, client_dir());
    const std::string new_token = reloaded.get("AUTH", "oauth_token");
    EXPECT_FALSE(new_token.empty());
    EXPECT_NE(new_token, TOKEN);
    EXPECT_EQ(reloaded.get("AUTH", "email"), EMAIL);
    EXPECT_EQ(test::read_file(client_dir() / "user.ini").find(new_token), std::string::npos);
    EXPECT_FALSE(logs.mentions(new_token));
    EXPECT_EQ(AuthApp(reloaded).validate_token(), (Validation{true, true}));

    // Signed in again: nothing more happens, however long the old state stays.
    tick_at(4000, {true, true});
    EXPECT_EQ(requests("initiate"), 1);
}

TEST_F(ActivationRecoveryTest, ConfirmationAfterTheLinkLifetimeIsNotPickedUp) {
    const Validation inactive = deactivate_session();
    tick_at(0, inactive);
    // Ticks at 5, 10 and so on up to 115 make 23, each just far enough from the one before to
    // poll. The tick at 120 falls on the end of the link's lifetime and no longer polls.
    for (double at = 5; at < 120; at += 5) {
        tick_at(at, inactive);
    }
    const int polls = requests("token");
    EXPECT_EQ(polls, 23);
    EXPECT_EQ(state(), "awaiting_confirmation");

    tick_at(120, inactive);
    EXPECT_EQ(state(), "awaiting_next_hour");
    // Confirmed at the backend, but the client has stopped asking, so the old token stays in
    // user.ini. The next hour starts over with a second activation.
    standin.control({{"confirm", activation_guids()}});
    tick_at(125, inactive);
    tick_at(2000, inactive);
    EXPECT_EQ(requests("token"), polls);
    EXPECT_EQ(ConfigFact({}, nullptr, client_dir()).get("AUTH", "oauth_token"), TOKEN);

    tick_at(3600, inactive);
    EXPECT_EQ(requests("initiate"), 2);
    EXPECT_EQ(standin.control(json::object())["activations"].size(), 2u);
}

TEST_F(ActivationRecoveryTest, APendingRequestEndsWhenTheSignInChanges) {
    struct Case {
        std::string name;
        std::string token;  // stored by another process meanwhile
        Validation validation;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"signed out", "", {true, false}, "cancelled"},
        {"signed in elsewhere", TOKEN, {true, true}, "active"},
        {"other account", "another-token", {true, false}, "account_changed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state_file());
        // The case before left another token, or none, in the configuration; the request has to
        // start from TOKEN again.
        config->set("AUTH", "oauth_token", TOKEN);
        config->save_config();
        restart();
        tick_at(0, deactivate_session());
        ASSERT_TRUE(pending());
        const int polls = requests("token");

        // Plays the other process: a second ConfigFact saves to the same user.ini, and
        // load_config() then brings the change into the configuration that the recovery works
        // with.
        ConfigFact manager({}, nullptr, client_dir());
        manager.set("AUTH", "oauth_token", c.token);
        manager.save_config();
        config->load_config();
        // At 5 s a poll would be due. The unchanged counter shows that the sign-in is compared
        // before the backend is asked, so no token is fetched for an account that is no longer the
        // one that asked.
        tick_at(5, c.validation);

        EXPECT_EQ(state(), c.result);
        EXPECT_FALSE(pending());
        EXPECT_EQ(stored_state()["guid"], "");
        EXPECT_EQ(stored_state()["result"], c.result);
        EXPECT_EQ(requests("token"), polls);
    }
}

TEST_F(ActivationRecoveryTest, BackendRefusalsEndTheRequestUntilTheNextHour) {
    struct Case {
        std::string name;
        std::string endpoint;
        json step;
        std::string result;
        log::Level level;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"initiate refused", "initiate", 500, "request_failed", log::Level::Error,
         "Hourly account reactivation request failed; retrying in one hour."},
        {"initiate without guid",
         "initiate",
         {{"status", 200}, {"body", {{"ok", true}}}},
         "request_failed",
         log::Level::Error,
         "Hourly account reactivation request failed; retrying in one hour."},
        {"poll rate-limited", "token", 429, "rate_limit", log::Level::Warning,
         "Account activation required; the server was asked to send a reactivation email. "
         "Next request in one hour."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(state_file());
        restart();
        standin.control({{"script", {{c.endpoint, {c.step}}}}, {"reset_counters", true}});
        const Validation inactive = deactivate_session();

        tick_at(0, inactive);
        // Only the rate-limited case has an identifier to poll with by now; its request succeeded
        // at 0 s and the 429 answers this poll. In the other two the attempt already ended at 0 s,
        // and this tick must not repeat it.
        tick_at(5, inactive);

        EXPECT_EQ(state(), c.result);
        EXPECT_FALSE(pending());
        EXPECT_TRUE(logs.has(c.level, c.logged));
        tick_at(60, inactive);
        tick_at(3599, inactive);
        EXPECT_EQ(requests("initiate"), 1);
        // A refused attempt uses up its hour like a successful one: nothing at 60 s or 3599 s, the
        // second request at 3600 s.
        tick_at(3600, inactive);
        EXPECT_EQ(requests("initiate"), 2);
    }
}

TEST_F(ActivationRecoveryTest, TheActivationIdentifierIsStoredOnlyProtected) {
    tick_at(0, deactivate_session());

    const std::string clear_guid = activation_guids().at(0);
    const std::string text = test::read_file(state_file());
    EXPECT_EQ(text.find(clear_guid), std::string::npos);
    EXPECT_EQ(text.find(TOKEN), std::string::npos);
    const json stored = json::parse(text);
    ASSERT_TRUE(stored["guid"].get<std::string>().starts_with("dpapi:"));
    // The protected form can be turned back into the identifier, which the recovery needs for
    // polling after a restart.
    EXPECT_EQ(reveal(stored["guid"].get<std::string>()), clear_guid);
    EXPECT_EQ(stored["result"], "awaiting_confirmation");
    EXPECT_EQ(stored["identity"], recovery->identity().hash);
    EXPECT_EQ(recovery->identity().hash.size(), 64u);
    EXPECT_FALSE(logs.mentions(clear_guid));
}

TEST_F(ActivationRecoveryTest, IdentityNamesAddressAndToken) {
    // The blanks around the address are trimmed before hashing. Otherwise a stray blank would look
    // like another account and end a pending request.
    config->set("AUTH", "email", "  ops@example.com ");
    const AccountIdentity identity = recovery->identity();
    EXPECT_EQ(identity.token, TOKEN);
    EXPECT_EQ(identity.email, EMAIL);
    // SHA-256 of "ops@example.com" NUL TOKEN, computed independently.
    EXPECT_EQ(identity.hash, "e16981af54571b3796b7ad7bad7a7236b536af08a27128e6204c95fc64950c3f");
}

TEST_F(ActivationRecoveryTest, ADamagedStateFileStopsTheConstructionAndStaysAsItIs) {
    // A text cut off midway, valid JSON that is not an object, and an empty file. All three raise
    // the same error, and the file keeps its bytes instead of being replaced by a fresh state,
    // which would forget the last attempt.
    for (const std::string damaged : {"{\"result\": \"awaiting_conf", "[1, 2]", ""}) {
        SCOPED_TRACE(damaged);
        test::write_file(state_file(), damaged);
        EXPECT_THROW(ActivationRecovery(*auth, *config, engine_lock, stop.get_token()),
                     JSONDecodeError);
        EXPECT_EQ(test::read_file(state_file()), damaged);
    }
    EXPECT_EQ(ConfigFact({}, nullptr, client_dir()).get("AUTH", "oauth_token"), TOKEN);
}

TEST_F(ActivationRecoveryTest, AnUnprotectedIdentifierFailsTheStepAndIsDropped) {
    // The identity matches and the link is still alive at 5 s, so the missing protection of the
    // identifier is the one thing that can stop this step.
    test::write_file(state_file(), json{{"result", "awaiting_confirmation"},
                                        {"last_attempt", T0_SECONDS},
                                        {"identity", recovery->identity().hash},
                                        {"guid", "clear-guid-0001"},
                                        {"expires_at", T0_SECONDS + 120}}
                                       .dump());
    restart();
    ASSERT_TRUE(pending());

    tick_at(5, deactivate_session());

    EXPECT_EQ(state(), "failed");
    EXPECT_FALSE(pending());
    EXPECT_TRUE(
        logs.has(log::Level::Error, "Account reactivation could not be completed (ValueError)."));
    EXPECT_EQ(requests("token"), 0);
    const std::string text = test::read_file(state_file());
    EXPECT_EQ(text.find("clear-guid-0001"), std::string::npos);
    // The identifier is dropped but the time of the attempt stays, so the failure does not open
    // the way to another request within the hour.
    EXPECT_EQ(json::parse(text)["last_attempt"].get<double>(), T0_SECONDS);
}

TEST_F(ActivationRecoveryTest, StopLeavesTheBackendAlone) {
    const Validation inactive = deactivate_session();
    stop.request_stop();
    tick_at(0, inactive);
    EXPECT_EQ(requests("initiate"), 0);
    // No state file either: writing one would count as this hour's request although none was sent.
    EXPECT_FALSE(fs::exists(state_file()));
}

TEST_F(ActivationRecoveryTest, CloseDoesNotWaitForASlowBackend) {
    standin.control({{"delay_ms", {{"initiate", 4000}}}});
    const Validation inactive = deactivate_session();
    // Calls tick directly, because tick_at would wait until the slow answer is in.
    recovery->tick(inactive.server_reachable, inactive.token_valid, T0);
    // On disk before the call, so a crash during it still counts as this hour's request.
    ASSERT_TRUE(test::wait_until([&] { return fs::exists(state_file()); }));
    EXPECT_EQ(stored_state()["result"], "requesting");
    EXPECT_DOUBLE_EQ(stored_state()["last_attempt"].get<double>(), T0_SECONDS);

    recovery->close();
    // A zero wait only asks whether the worker is idle. It is not, so close() returned while the
    // call was still running.
    EXPECT_FALSE(recovery->wait_idle(0ms));
    EXPECT_EQ(state(), "requesting");
    // The worker ends with its backend call; destroying the recovery waits for it.
    recovery.reset();
    EXPECT_EQ(json::parse(test::read_file(state_file()))["result"], "awaiting_confirmation");
}

}  // namespace
}  // namespace tarvel::core
