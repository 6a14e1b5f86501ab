/*
 * Checks how SessionManager ends the stored session on the backend and reports the outcome in
 * three places: the return value, a line on stdout and a log record. The tests vary the address,
 * the token, the scripted answer, the trust settings or the delay, then call the fixture's
 * deactivate() and compare these reports. The standin's counters, recorded headers and console
 * output show what was really sent, and a validation through AuthApp confirms that the backend has
 * dropped the session.
 */
#include "core/signin/session_manager.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "core/signin/auth_app.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

using json = nlohmann::json;
using test::ScopedEnv;
using test::Standin;

constexpr const char* TOKEN = "session-test-token-0123456789";

// One client's settings against a standin that knows TOKEN, trusted through its CA;
// every log record and everything printed is kept.
class SessionManagerTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    ScopedEnv no_dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv no_dev_mode_alias{"DEV_MODE", std::nullopt};
    Standin standin{{"--token", TOKEN}};
    // Needs the running standin's CA file, so it has to be declared after standin.
    ScopedEnv trust{"SSL_CERT_FILE", standin.ca_file().string()};
    std::unique_ptr<ConfigFact> config;
    test::LogCapture logs;

    void SetUp() override {
        config = std::make_unique<ConfigFact>(TranslateFn{}, nullptr, machine.root() / "client");
        config->set("SETTINGS", "upload_url", standin.base_url());
        config->set("AUTH", "oauth_token", TOKEN);
    }

    // The result, and what the call printed.
    std::pair<bool, std::string> deactivate() {
        // Capturing starts right before the call and ends in GetCapturedStdout. The two must stay
        // paired, since GoogleTest allows only one stdout capture at a time.
        testing::internal::CaptureStdout();
        // A new SessionManager for each call, so a test can change the config between calls.
        const bool result = SessionManager(*config).deactivate_session();
        return {result, testing::internal::GetCapturedStdout()};
    }
    // An endpoint that was never called is missing from the counters and reads as 0.
    int requests(const std::string& endpoint) {
        return standin.control(json::object())["requests"].value(endpoint, 0);
    }
};

TEST_F(SessionManagerTest, OneTrailingSlashOfTheAddressGoes) {
    struct Case {
        std::string suffix;
        bool ended;
        std::string path;
    };
    // Surrounding blanks are trimmed first and then a single slash is removed, so "/  " ends up
    // like the bare address. "//" keeps one slash, the path gets a double slash and the standin
    // does not accept it.
    const std::vector<Case> cases = {
        {"", true, "/uploadservicetest/api/sessions/deactivate"},
        {"/", true, "/uploadservicetest/api/sessions/deactivate"},
        {"/  ", true, "/uploadservicetest/api/sessions/deactivate"},
        {"//", false, "/uploadservicetest//api/sessions/deactivate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("suffix '" + c.suffix + "'");
        // The previous case deactivated TOKEN and raised the counter. Both are put back, so each
        // case starts alike and a count of 1 belongs to this call.
        standin.control({{"add_tokens", {TOKEN}}, {"reset_counters", true}});
        config->set("SETTINGS", "upload_url", " " + standin.base_url() + c.suffix);

        EXPECT_EQ(deactivate().first, c.ended);
        // With the double slash a request does go out, as the next check shows, but it is not
        // counted for the deactivate endpoint.
        EXPECT_EQ(requests("deactivate"), c.ended ? 1 : 0);
        EXPECT_NE(standin.output().find("POST " + c.path + " "), std::string::npos);
    }
}

TEST_F(SessionManagerTest, NothingIsSentWithoutAddressOrToken) {
    struct Case {
        // "standin" is replaced by the real base address in the loop, because that is only known
        // once the standin runs.
        std::string upload_url;
        std::string token;
        std::string logged;
        std::string printed;
    };
    // An address made of blanks counts as missing, just like an empty one. Each reason for
    // skipping has its own log record and printed line.
    const std::vector<Case> cases = {
        {"", TOKEN, "Session deactivate skipped: no base upload_url configured",
         "[session] deactivate skipped (no upload_url)\n"},
        {"   ", TOKEN, "Session deactivate skipped: no base upload_url configured",
         "[session] deactivate skipped (no upload_url)\n"},
        {"standin", "", "Session deactivate skipped: no token present",
         "[session] deactivate skipped (no token)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged + " / '" + c.upload_url + "'");
        config->set("SETTINGS", "upload_url",
                    c.upload_url == "standin" ? standin.base_url() : c.upload_url);
        config->set("AUTH", "oauth_token", c.token);

        const auto [ended, printed] = deactivate();
        EXPECT_FALSE(ended);
        EXPECT_EQ(printed, c.printed);
        EXPECT_TRUE(logs.has(log::Level::Info, c.logged));
        EXPECT_EQ(requests("deactivate"), 0);
    }
}

TEST_F(SessionManagerTest, AcceptedDeactivationEndsTheSessionOnTheBackend) {
    const auto [ended, printed] = deactivate();

    EXPECT_TRUE(ended);
    EXPECT_EQ(printed, "[session] deactivated OK (204)\n");
    EXPECT_TRUE(logs.has(log::Level::Info, "Session deactivated (204)"));
    // Sent by the HTTP client itself, not through the logged request.
    EXPECT_FALSE(logs.has_prefix(log::Level::Info, "HTTP POST"));
    const json headers = standin.control(json::object())["last_headers"]["deactivate"];
    // The whole header dump is searched, so the check does not depend on how header names are
    // spelled. The standin's record must show the Bearer scheme without the token itself.
    EXPECT_EQ(headers.dump().find(TOKEN), std::string::npos);
    EXPECT_NE(headers.dump().find("Bearer"), std::string::npos);
    EXPECT_NE(headers.dump().find("Brovik"), std::string::npos) << headers.dump();

    // Asks the backend again with the token still in the config: a 403 that requires activation
    // shows that the session ended there and not just locally.
    AuthApp auth(*config);
    EXPECT_EQ(auth.validate_token(), (Validation{true, false}));
    EXPECT_EQ(auth.last_validation_http_status, 403);
    EXPECT_TRUE(auth.activation_required);
}

TEST_F(SessionManagerTest, RefusalLogsAtMost200CharactersOfTheBody) {
    struct Case {
        std::string name;
        std::string body;
        std::string logged;
    };
    // The tail starts at character 201, so it would appear in the log as soon as the limit grew or
    // was dropped.
    const std::string long_ascii = std::string(200, 'a') + "SECRET-TAIL";
    std::string umlauts;
    // 250 characters of two bytes each make 500 bytes. The limit counts characters, so 200 of
    // them, or 400 bytes, are expected; a limit in bytes would keep only 100.
    for (int i = 0; i < 250; ++i) {
        umlauts += "\xC3\xA4";
    }
    const std::vector<Case> cases = {
        {"ascii", long_ascii, std::string(200, 'a')},
        {"short", "nope", "nope"},
        {"two-byte characters", umlauts, umlauts.substr(0, 400)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The additional pair of braces makes the step an array with one element, so each case
        // scripts exactly one answer.
        standin.control({{"script", {{"deactivate", {{{"status", 401}, {"body", c.body}}}}}}});

        const auto [ended, printed] = deactivate();
        EXPECT_FALSE(ended);
        EXPECT_EQ(printed, "[session] deactivate failed HTTP 401\n");
        EXPECT_TRUE(
            logs.has(log::Level::Warning, "Session deactivate failed HTTP 401: " + c.logged));
    }
    EXPECT_FALSE(logs.mentions("SECRET-TAIL"));
}

TEST_F(SessionManagerTest, VerificationFollowsTheSettings) {
    // Hides the fixture's CA for this test, so the connection fails during the TLS handshake and
    // the standin counts no request.
    ScopedEnv untrusted("SSL_CERT_FILE", std::nullopt);
    const auto [refused, printed] = deactivate();
    EXPECT_FALSE(refused);
    EXPECT_TRUE(printed.starts_with("[session] deactivate network error: ")) << printed;
    EXPECT_TRUE(logs.has_prefix(log::Level::Warning, "Session deactivate request error: "));
    EXPECT_EQ(requests("deactivate"), 0);

    config->set("SETTINGS", "skip_ssl_verify", "true");
    EXPECT_TRUE(deactivate().first);
    EXPECT_EQ(requests("deactivate"), 1);
}

TEST_F(SessionManagerTest, UnansweredRequestGivesUpAfterFiveSeconds) {
    // The answer is held back for 8 seconds, longer than the client waits, so the call ends in a
    // timeout. It is reported in the same way as a failed connection.
    standin.control({{"delay_ms", {{"deactivate", 8000}}}});

    const auto [ended, printed] = deactivate();

    EXPECT_FALSE(ended);
    EXPECT_TRUE(printed.starts_with("[session] deactivate network error: ")) << printed;
    EXPECT_TRUE(logs.has_prefix(log::Level::Warning, "Session deactivate request error: "));
}

}  // namespace
}  // namespace tarvel::core
