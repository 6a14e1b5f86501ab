/*
 * Exercises AuthApp against a standin backend and checks how HTTP answers, transport failures and
 * settings become validation, sign-in and profile results. The fixture points a fresh config at
 * the standin; a test then scripts answers or changes the backend's state before it calls AuthApp,
 * because the standin has to know its answer before the request arrives. Results are read from
 * return values, AuthApp's public fields, captured log records, the standin's request counts and a
 * second config loaded from the same folder. Message extraction is tested without a standin, on a
 * response built by hand.
 */
#include "core/signin/auth_app.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using test::LogCapture;
using test::ScopedEnv;
using test::Standin;

// The standin is started with this token and SetUp stores the same one, so a test begins signed in
// unless it overrides the setting.
constexpr const char* TOKEN = "auth-test-token-0123456789";

// One client's settings against a standin that knows TOKEN, trusted through its CA.
class AuthAppTest : public testing::Test {
  protected:
    // Declared first, so it is destroyed last: the other members, config among them, are gone
    // before the folder tree they work in.
    test::IsolatedMachine machine;
    // nullopt means the variable is absent, so a value from the developer's own shell does not
    // reach the tests. The alias needs the same treatment.
    ScopedEnv no_dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv no_dev_mode_alias{"DEV_MODE", std::nullopt};
    Standin standin{{"--token", TOKEN}};
    // The initializer asks the standin for its CA file, so this member has to stay below standin;
    // members are built in the order they are declared.
    ScopedEnv trust{"SSL_CERT_FILE", standin.ca_file().string()};
    // A pointer, because the config is only built in SetUp, once the machine, the environment and
    // the standin exist.
    std::unique_ptr<ConfigFact> config;
    LogCapture logs;

    fs::path client_dir() const { return machine.root() / "client"; }

    void SetUp() override {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, client_dir());
        config->set("SETTINGS", "upload_url", standin.base_url());
        config->set("AUTH", "oauth_token", TOKEN);
    }

    // The braces become {"script": {endpoint: steps}}, since nlohmann/json makes an object of a
    // list whose elements are all pairs starting with a string. Requests use up the steps one by
    // one; after that the standin answers by itself.
    void script(const std::string& endpoint, const json& steps) {
        standin.control({{"script", {{endpoint, steps}}}});
    }
    // One step, or the steps of an array. A dropped connection takes two steps, since
    // libcurl sends a request again once when a reused connection closes unanswered.
    static json steps(const std::optional<json>& step) {
        // An empty list scripts nothing, which leaves the answer to the standin's own logic.
        if (!step) {
            return json::array();
        }
        // Wraps a single step, so 503 becomes [503], while ["drop", "drop"] is passed on as it is.
        return step->is_array() ? *step : json::array({*step});
    }
    // An empty control object asks for the counters without giving any instruction. An endpoint
    // missing from the answer counts as 0, so tests can assert that nothing was sent.
    int requests(const std::string& endpoint) {
        return standin.control(json::object())["requests"].value(endpoint, 0);
    }
    // A second config on the same folder shows what was saved to disk, not what the fixture's
    // config merely holds in memory.
    ConfigFact reloaded() const { return ConfigFact({}, nullptr, client_dir()); }
};

struct ValidateCase {
    std::string name;
    json step;  // the scripted answer of the validate call
    bool token;
    // The first flag tells whether the backend gave a verdict (200, 401 and 403 here), the second
    // whether the token counts as valid. A 503 with a stored token is {false, true}: no verdict,
    // so the token keeps its standing.
    Validation expected;
    std::optional<bool> activation;  // none: left as it was
    // Empty means the log is not checked for this case, not that it has to be silent.
    std::string warning;
};

// A 401 always asks for activation in these cases when a token is stored, whatever the body says.
// A 403 does so only if a JSON code, error or message carries a marker; "forbidden" or the plain
// text "session expired" clears the flag instead. Answers that give no verdict, and a 401 without
// a token, leave the flag alone.
TEST_F(AuthAppTest, ValidationFollowsTheStatusRules) {
    const std::vector<ValidateCase> cases = {
        {"503 with token", 503, true, {false, true}, std::nullopt, ""},
        {"503 without token", 503, false, {false, false}, std::nullopt, ""},
        {"403 inactive",
         {{"status", 403}, {"body", {{"error", "SESSION_INACTIVE"}}}},
         true,
         {true, false},
         true,
         "Authentication validation rejected (HTTP 403); uploads paused"},
        {"403 forbidden",
         {{"status", 403}, {"body", {{"error", "forbidden"}}}},
         true,
         {true, false},
         false,
         "Authentication validation rejected (HTTP 403); uploads paused"},
        {"403 marker in message",
         {{"status", 403}, {"body", {{"code", "E17"}, {"message", "Session Not Active here"}}}},
         true,
         {true, false},
         true,
         ""},
        {"403 marker in code",
         {{"status", 403}, {"body", {{"code", "ACTIVATION_REQUIRED"}}}},
         true,
         {true, false},
         true,
         ""},
        {"403 plain text is no marker",
         {{"status", 403}, {"body", "session expired"}},
         true,
         {true, false},
         false,
         ""},
        {"401 with any body",
         {{"status", 401}, {"body", "nope"}},
         true,
         {true, false},
         true,
         "Authentication validation rejected (HTTP 401); uploads paused"},
        {"401 without token", 401, false, {true, false}, std::nullopt, ""},
        {"404",
         404,
         true,
         {false, true},
         std::nullopt,
         "Authentication validation temporarily unavailable (HTTP 404)"},
        {"200 not JSON", {{"status", 200}, {"body", "OK"}}, true, {true, true}, false, ""},
        {"200 served", 200, true, {true, true}, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->set("AUTH", "oauth_token", c.token ? TOKEN : "");
        script("validate", steps(c.step));
        // A new object for each case, so neither the status nor the flag of the previous case
        // carries over.
        AuthApp app(*config);
        // Starts from the opposite of the expected flag, so a match proves that validate_token
        // wrote it: expecting true starts at false. Where the flag must stay untouched it starts
        // at true and is expected to be true afterwards.
        const bool before = c.activation ? !*c.activation : true;
        app.activation_required = before;

        EXPECT_EQ(app.validate_token(), c.expected);
        // A step here is either a bare status or an object with a "status" key. A new case must
        // keep to one of these forms, because reading a missing key from a const json object is
        // undefined.
        const int status = c.step.is_number() ? c.step.get<int>() : c.step["status"].get<int>();
        EXPECT_EQ(app.last_validation_http_status, status);
        EXPECT_EQ(app.activation_required, c.activation.value_or(before));
        if (!c.warning.empty()) {
            EXPECT_TRUE(logs.has(log::Level::Warning, c.warning));
        }
    }
}

// Uses no script: the standin decides from its own token list, which ties the status rules to real
// changes of state.
TEST_F(AuthAppTest, ValidationFollowsTheBackendsTokenState) {
    AuthApp app(*config);
    EXPECT_EQ(app.validate_token(), (Validation{true, true}));
    EXPECT_FALSE(app.activation_required);

    // The inner braces hold a single string and therefore become a JSON array with one token.
    standin.control({{"deactivate_tokens", {TOKEN}}});
    EXPECT_EQ(app.validate_token(), (Validation{true, false}));
    EXPECT_EQ(app.last_validation_http_status, 403);
    EXPECT_TRUE(app.activation_required);

    config->set("AUTH", "oauth_token", "never-issued");
    // The step before left the flag at true. Without this reset the last check would pass even if
    // a 401 did not set it.
    app.activation_required = false;
    EXPECT_EQ(app.validate_token(), (Validation{true, false}));
    EXPECT_EQ(app.last_validation_http_status, 401);
    EXPECT_TRUE(app.activation_required);
}

// Without an address the result is {false, false} although a token is stored, unlike an
// unreachable backend, which gives {false, true}.
TEST_F(AuthAppTest, ValidationWithoutUploadUrlSendsNothing) {
    config->set("SETTINGS", "upload_url", "");
    AuthApp app(*config);
    // An old status is planted to show that the call clears it even though no request goes out.
    app.last_validation_http_status = 200;
    EXPECT_EQ(app.validate_token(), (Validation{false, false}));
    EXPECT_FALSE(app.last_validation_http_status.has_value());
    EXPECT_EQ(requests("validate"), 0);
}

// Without an HTTP answer, validity depends only on whether a token is stored, and the status must
// be empty instead of keeping an older value. A failed connection is logged as a network error, an
// address with an unsupported scheme as a request error.
TEST_F(AuthAppTest, TransportFailuresKeepAStoredTokenValid) {
    struct Case {
        std::string name;
        std::string upload_url;  // empty: the standin, which drops the connection
        bool token;
        Validation expected;
        std::string logged;
    };
    const std::vector<Case> cases = {
        {"dropped", "", true, {false, true}, "Network error during validation: "},
        {"dropped without token", "", false, {false, false}, "Network error during validation: "},
        {"refused",
         "https://127.0.0.1:1/uploadservicetest",
         true,
         {false, true},
         "Network error during validation: "},
        {"unsupported scheme",
         "ftp://127.0.0.1/uploadservicetest",
         true,
         {false, true},
         "Request error during validation: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->set("SETTINGS", "upload_url",
                    c.upload_url.empty() ? standin.base_url() : c.upload_url);
        config->set("AUTH", "oauth_token", c.token ? TOKEN : "");
        // Only the first two cases reach the standin; for the other addresses these steps remain
        // unused.
        script("validate", steps(json::array({"drop", "drop"})));
        AuthApp app(*config);
        app.last_validation_http_status = 200;

        EXPECT_EQ(app.validate_token(), c.expected);
        EXPECT_FALSE(app.last_validation_http_status.has_value());
        EXPECT_TRUE(logs.has_prefix(log::Level::Error, c.logged));
    }
}

TEST_F(AuthAppTest, CertificateVerificationFollowsTheSettings) {
    // Hides the fixture's CA until the end of this test, so the standin's certificate cannot be
    // verified.
    ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);
    AuthApp app(*config);
    EXPECT_EQ(app.validate_token(), (Validation{false, true}));
    EXPECT_TRUE(logs.has_prefix(log::Level::Error, "Network error during validation: "));
    // The TLS handshake fails before any HTTP request is sent, so the standin has nothing to
    // count.
    EXPECT_EQ(requests("validate"), 0);

    // The same app object now succeeds, which shows that the setting is read on each call and not
    // kept from construction.
    config->set("SETTINGS", "skip_ssl_verify", "true");
    EXPECT_EQ(app.validate_token(), (Validation{true, true}));
    EXPECT_EQ(requests("validate"), 1);
}

TEST_F(AuthAppTest, NewProfileTimeStampDownloadsTheProfilesOnce) {
    const fs::path profiles = client_dir() / "profiles.xml";
    test::write_file(profiles, "old profiles");
    config->set("AUTH", "profileTimeStamp", "v1");
    // Puts v1 on disk first, so the v2 found later by reloaded() must have been saved by the
    // validation.
    config->save_config();
    standin.control({{"profile_timestamp", "v2"}});
    AuthApp app(*config);

    EXPECT_EQ(app.validate_token(), (Validation{true, true}));
    EXPECT_TRUE(logs.has(log::Level::Info, "profileTimeStamp changed from v1 to v2"));
    EXPECT_TRUE(logs.has(log::Level::Info, "Profiles saved to " + profiles.string()));
    const std::string saved = test::read_file(profiles);
    EXPECT_NE(saved.find("timeStamp=\"v2\""), std::string::npos) << saved;
    EXPECT_EQ(reloaded().get("AUTH", "profileTimeStamp"), "v2");

    // The stored stamp now equals the served one, so this validation downloads nothing and the
    // count stays at 1.
    EXPECT_EQ(app.validate_token(), (Validation{true, true}));
    EXPECT_EQ(requests("profiles"), 1);
}

// The new stamp may only be stored after the download has succeeded. Stored earlier, it would
// match on the next validation and the missed profiles would never be fetched.
TEST_F(AuthAppTest, FailedProfileDownloadKeepsTheStoredStampForTheNextValidation) {
    config->set("AUTH", "profileTimeStamp", "v1");
    config->save_config();
    standin.control({{"profile_timestamp", "v2"}});
    // One step fails only the first download; the second is served normally, which brings the
    // count to 2 and the stamp to v2.
    script("profiles", json::array({500}));
    AuthApp app(*config);

    // A failed profile download is only a warning and does not change the verdict on the token.
    EXPECT_EQ(app.validate_token(), (Validation{true, true}));
    EXPECT_TRUE(logs.has(log::Level::Warning, "Failed to download profiles: HTTP 500"));
    EXPECT_TRUE(
        logs.has(log::Level::Warning, "Skipping timestamp update because profile download failed"));
    EXPECT_EQ(config->get("AUTH", "profileTimeStamp"), "v1");
    EXPECT_EQ(reloaded().get("AUTH", "profileTimeStamp"), "v1");
    EXPECT_FALSE(fs::exists(client_dir() / "profiles.xml"));

    EXPECT_EQ(app.validate_token(), (Validation{true, true}));
    EXPECT_EQ(requests("profiles"), 2);
    EXPECT_EQ(reloaded().get("AUTH", "profileTimeStamp"), "v2");
}

// Null and the empty string both differ from v1, yet they mean that the backend has no stamp: they
// must neither trigger a download nor overwrite the stored value.
TEST_F(AuthAppTest, EmptyOrNullProfileTimeStampDownloadsNothing) {
    config->set("AUTH", "profileTimeStamp", "v1");
    AuthApp app(*config);
    for (const json& stamp : {json(nullptr), json("")}) {
        standin.control({{"profile_timestamp", stamp}});
        EXPECT_EQ(app.validate_token(), (Validation{true, true}));
    }
    EXPECT_EQ(requests("profiles"), 0);
    EXPECT_EQ(config->get("AUTH", "profileTimeStamp"), "v1");
}

// A plain TEST, since extract_error_message is static and needs neither a config nor a standin.
TEST(AuthAppErrorMessage, ExtractsTheMessageAnAnswerCarries) {
    const std::string forty(40, 'x');
    struct Case {
        std::string body;
        std::optional<std::string> expected;
    };
    // "message" wins over "error", and "error" over "detail"; values that are not strings, such as
    // 5 or null, are passed over. A body that is no JSON object is used as trimmed text if it is
    // shorter than 160 characters: 159 pass, 160 give nothing. An object without a usable field
    // also gives nothing, and text about too many attempts is replaced by a fixed sentence.
    const std::vector<Case> cases = {
        {R"({"detail": "d", "error": "e", "message": "m"})", "m"},
        {R"({"detail": "d", "error": "e"})", "e"},
        {R"({"detail": "d"})", "d"},
        {R"({"message": 5, "error": null, "detail": "d"})", "d"},
        {R"({"message": ""})", std::nullopt},
        {R"({"code": 7})", std::nullopt},
        {"[1, 2]", "[1, 2]"},
        {"  \n ", std::nullopt},
        {"", std::nullopt},
        {"Too Many failed ATTEMPTS, slow down", "Too many attempts. Please wait and try again."},
        {"  " + forty + "\n", forty},
        {std::string(159, 'y'), std::string(159, 'y')},
        {std::string(160, 'y'), std::nullopt},
        {std::string(200, 'z'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        net::Response response;
        response.status = 400;
        response.body = c.body;
        EXPECT_EQ(AuthApp::extract_error_message(response), c.expected);
    }
}

// Every case is a failure, so none may carry a guid. The backend's own message is preferred, with
// "Authentication Failed" as the fallback; a 200 without a non-empty activationGuid is an "Invalid
// Response".
TEST_F(AuthAppTest, InitiateTurnsEveryAnswerIntoAResult) {
    struct Case {
        std::string name;
        std::optional<json> step;  // none: served by the standin
        std::string email;
        std::string error;
        bool without_upload_url = false;
    };
    const std::vector<Case> cases = {
        {"refused address", std::nullopt, "no-address", "A valid Email is required"},
        {"scripted 500", 500, "a@example.com", "Scripted status 500"},
        {"error without message", json{{"status", 502}, {"body", ""}}, "a@example.com",
         "Authentication Failed"},
        {"no guid", json{{"status", 200}, {"body", json::object()}}, "a@example.com",
         "Invalid Response"},
        {"empty guid", json{{"status", 200}, {"body", {{"activationGuid", ""}}}}, "a@example.com",
         "Invalid Response"},
        {"not JSON", json{{"status", 200}, {"body", "queued"}}, "a@example.com",
         "Invalid Response"},
        {"dropped", json::array({"drop", "drop"}), "a@example.com", "auth_error_network"},
        {"no upload_url", std::nullopt, "a@example.com", "Authentication Failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        config->set("SETTINGS", "upload_url", c.without_upload_url ? "" : standin.base_url());
        script("initiate", steps(c.step));
        AuthApp app(*config);
        const InitiateResult result = app.initiate_auth(c.email);
        EXPECT_FALSE(result.success);
        EXPECT_FALSE(result.activation_guid.has_value());
        EXPECT_EQ(result.error, c.error);
    }
}

// Pending needs both status 400 and the "not yet completed" text in any letter case; the same text
// with a 404 is an error. A 200 without a token also counts as pending, so the caller can go on
// polling.
TEST_F(AuthAppTest, PollTurnsEveryAnswerIntoAnOutcome) {
    struct Case {
        std::string name;
        json step;
        PollResult expected;
    };
    const std::vector<Case> cases = {
        {"link expired",
         {{"status", 400}, {"body", {{"message", "Link expired"}}}},
         {"error", std::nullopt, "Link expired"}},
        {"pending in any case",
         {{"status", 400}, {"body", {{"message", "Authentication NOT YET COMPLETED"}}}},
         {"pending", std::nullopt, std::nullopt}},
        {"pending text only counts with 400",
         {{"status", 404}, {"body", {{"message", "Authentication not yet completed"}}}},
         {"error", std::nullopt, "Authentication not yet completed"}},
        {"rate limit", 429, {"rate_limit", std::nullopt, "Too many attempts. Cooling down..."}},
        {"error without message",
         {{"status", 500}, {"body", json::object()}},
         {"error", std::nullopt, "Authentication Error"}},
        {"token",
         {{"status", 200}, {"body", {{"token", "t-1"}}}},
         {"success", "t-1", std::nullopt}},
        {"other body", {{"status", 200}, {"body", "ok"}}, {"pending", std::nullopt, std::nullopt}},
        {"dropped", json::array({"drop", "drop"}), {"error", std::nullopt, "auth_error_network"}},
    };
    AuthApp app(*config);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script("token", steps(c.step));
        // Any guid will do, since every answer in this loop is scripted.
        const PollResult result = app.poll_token("some-guid");
        EXPECT_EQ(result.outcome, c.expected.outcome);
        EXPECT_EQ(result.token, c.expected.token);
        EXPECT_EQ(result.error, c.expected.error);
    }

    // A missing address gives polling the same error as a dropped connection, whereas
    // initiate_auth reports "Authentication Failed" for it.
    config->set("SETTINGS", "upload_url", "");
    const PollResult offline = app.poll_token("some-guid");
    EXPECT_EQ(offline.outcome, "error");
    EXPECT_EQ(offline.error, "auth_error_network");
}

TEST_F(AuthAppTest, PollIsPendingUntilTheLinkIsConfirmed) {
    AuthApp app(*config);
    const InitiateResult started = app.initiate_auth("user@example.com");
    // ASSERT instead of EXPECT, because the guid is dereferenced right after and would be empty on
    // failure.
    ASSERT_TRUE(started.success) << started.error.value_or("");
    const std::string guid = *started.activation_guid;

    EXPECT_EQ(app.poll_token(guid).outcome, "pending");
    // Takes the part of the user opening the link from the mail.
    standin.control({{"confirm", {guid}}});
    const PollResult confirmed = app.poll_token(guid);
    EXPECT_EQ(confirmed.outcome, "success");
    ASSERT_TRUE(confirmed.token.has_value());
    EXPECT_FALSE(confirmed.token->empty());
    // The guid is all that poll_token needs to obtain the token, so it must not show up in the
    // log.
    EXPECT_FALSE(logs.mentions(guid));
}

TEST_F(AuthAppTest, SignInStoresTheTokenProtectedAndValidatesIt) {
    // A second standin that confirms links on its own, so the first poll already returns a token.
    // It has its own CA, which therefore has to replace the fixture's in the next line.
    Standin confirming({"--auto-confirm"});
    ScopedEnv trust_it("SSL_CERT_FILE", confirming.ca_file().string());
    config->set("SETTINGS", "upload_url", confirming.base_url());
    config->set("AUTH", "oauth_token", "");
    AuthApp app(*config);

    const InitiateResult started = app.initiate_auth("user@example.com");
    ASSERT_TRUE(started.success) << started.error.value_or("");
    const PollResult polled = app.poll_token(*started.activation_guid);
    ASSERT_EQ(polled.outcome, "success");
    const std::string token = *polled.token;
    const SaveResult saved = app.save_and_validate_token(token, "user@example.com");

    EXPECT_TRUE(saved.validated);
    EXPECT_FALSE(saved.error.has_value());
    const ConfigFact stored = reloaded();
    EXPECT_EQ(stored.get("AUTH", "oauth_token"), token);
    EXPECT_EQ(stored.get("AUTH", "email"), "user@example.com");
    // The token can be read back through the config but does not appear as plain text in the file.
    // The log may give its length only.
    EXPECT_EQ(test::read_file(stored.user_config_file).find(token), std::string::npos);
    EXPECT_TRUE(logs.has(log::Level::Info, "Token validation succeeded (length=" +
                                               std::to_string(token.size()) + ")"));
    EXPECT_FALSE(logs.mentions(token));

    const json headers = confirming.control(json::object())["last_headers"]["validate"];
    // HTTP header names are case-insensitive, so both spellings are tried. The standin hides the
    // token in what it reports, which leaves only the scheme of the Authorization header to
    // compare.
    EXPECT_EQ(headers.value("BV-FROM-APP", headers.value("bv-from-app", "")), "Brovik Tarvel");
    EXPECT_EQ(headers.value("Authorization", headers.value("authorization", "")),
              "Bearer <redacted>");
}

// The token is saved before it is validated, so a refusal is reported to the caller but does not
// undo the save.
TEST_F(AuthAppTest, RejectedTokenFailsButStaysStored) {
    AuthApp app(*config);
    const SaveResult result = app.save_and_validate_token("never-issued", "user@example.com");
    EXPECT_FALSE(result.validated);
    EXPECT_EQ(result.error, "Token validation failed. Please retry.");
    EXPECT_EQ(reloaded().get("AUTH", "oauth_token"), "never-issued");
}

TEST_F(AuthAppTest, SaveAndValidateUsesTheReplaceableValidation) {
    AuthApp app(*config);
    int calls = 0;
    app.validation = [&] {
        ++calls;
        // No verdict, but valid: the sign-in counts as validated on the second flag alone, so a
        // backend that cannot be reached does not fail it.
        return Validation{false, true};
    };
    const SaveResult result = app.save_and_validate_token("engine-token", "user@example.com");
    EXPECT_TRUE(result.validated);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(requests("validate"), 0);
}

TEST_F(AuthAppTest, FailedSaveIsLoggedAndValidationStillRuns) {
    // A folder where the lock file belongs makes every save fail.
    const fs::path lock = config->user_config_file.string() + ".lock";
    // A regular lock file may be left from an earlier save, and create_directories cannot put a
    // folder in its place. If there is none, remove does nothing.
    fs::remove(lock);
    fs::create_directories(lock);
    AuthApp app(*config);
    const SaveResult result = app.save_and_validate_token(TOKEN, "user@example.com");
    EXPECT_TRUE(logs.has_prefix(log::Level::Warning, "Failed saving config: "));
    EXPECT_TRUE(result.validated);
    EXPECT_EQ(requests("validate"), 1);
}

}  // namespace
}  // namespace tarvel::core
