// Signing in and out on the terminal, against the reference backend over HTTPS.
#include "server/terminal_sign_in.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "core/signin/auth_app.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::server {
namespace {

using json = nlohmann::json;
using std::chrono::seconds;
using test::ScopedEnv;
using test::Standin;

constexpr const char* EMAIL = "ops@acme.example";
constexpr const char* TOKEN = "terminal-test-token-0123456789";
// Nothing listens there, so a connection is refused at once.
constexpr const char* DEAD_BACKEND = "https://127.0.0.1:1/uploadservicetest";

// What one run on the terminal left behind. The status starts at -1, which is neither the 0 nor
// the 1 that the tests expect, so a status that was never set cannot pass. The pauses are the
// waits that were asked for, in order.
struct Dialogue {
    int status = -1;
    std::string out;
    std::string err;
    std::vector<seconds> pauses;
};

// The current client "acme" (as dispatch sets it from --client), served by a standin
// that the test starts with its own options.
class TerminalSignInTest : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    ScopedEnv client{"TARVEL_CLIENT_ID", "acme"};
    ScopedEnv no_dev_mode{"TARVEL_DEV_MODE", std::nullopt};
    ScopedEnv no_dev_mode_alias{"DEV_MODE", std::nullopt};
    std::optional<Standin> standin;
    // Filled after standin, because its value is the path of the standin's CA file. Being declared
    // later, it is also destroyed first.
    std::optional<ScopedEnv> trust;
    test::LogCapture logs;

    // Comes first in a test: until it has run, standin is empty and neither requests() nor
    // standin->control() may be used. The trust in the CA file has to be in place before a sign-in
    // or sign-out connects over HTTPS.
    void serve(const std::vector<std::string>& args = {}) {
        standin.emplace(args);
        trust.emplace("SSL_CERT_FILE", standin->ca_file().string());
        configure(standin->base_url());
    }
    // upload_url is no value the settings write back, so it goes into user.ini by hand.
    static void configure(const std::string& upload_url, const std::string& language = "en",
                          const std::string& token = "") {
        // Two steps in a fixed order: the settings write the language and the token in their own
        // stored form, then the file is loaded as plain INI, gets upload_url and is written again.
        // Adding upload_url before save_config() would leave it to a save that does not write it.
        core::ConfigFact settings;
        settings.set("SETTINGS", "language", language);
        settings.set("AUTH", "oauth_token", token);
        settings.save_config();
        core::IniDocument stored = core::IniDocument::load(settings.user_config_file);
        stored.set("SETTINGS", "upload_url", upload_url);
        test::write_file(settings.user_config_file, stored.to_string());
    }
    int requests(const std::string& endpoint) {
        // An endpoint that is missing from the standin's counts was not asked, and counts as 0.
        return standin->control(json::object())["requests"].value(endpoint, 0);
    }
    // The settings as the next process reads them.
    static core::ConfigFact current_settings() { return core::ConfigFact(); }

    static Dialogue sign_in(const std::string& input,
                            const std::function<void(int)>& on_pause = {}) {
        // Runs the sign-in on string streams, with a callback in place of real waiting: it records
        // the wait and returns at once, so waits that add up to minutes cost no time. The settings
        // are loaded afresh, so configure() has to run before this.
        Dialogue dialogue;
        core::ConfigFact settings;
        std::istringstream in(input);
        std::ostringstream out;
        std::ostringstream err;
        dialogue.status = sign_in_on_terminal(settings, Terminal{in, out, err}, [&](seconds wait) {
            dialogue.pauses.push_back(wait);
            // The wait is recorded before on_pause runs, so the hook gets a count that starts at
            // 1: the third pause calls it with 3. A test uses the hook to change the backend's
            // state in the middle of the sign-in.
            if (on_pause) {
                on_pause(static_cast<int>(dialogue.pauses.size()));
            }
        });
        dialogue.out = out.str();
        dialogue.err = err.str();
        return dialogue;
    }
    static Dialogue sign_out() {
        Dialogue dialogue;
        core::ConfigFact settings;
        // Left empty, since signing out asks nothing.
        std::istringstream in;
        std::ostringstream out;
        std::ostringstream err;
        dialogue.status = sign_out_on_terminal(settings, Terminal{in, out, err});
        dialogue.out = out.str();
        dialogue.err = err.str();
        return dialogue;
    }
};

TEST_F(TerminalSignInTest, ConfirmedSignInStoresTheTokenProtectedForTheCurrentClient) {
    serve({"--auto-confirm"});
    // A blank answer asks again.
    const Dialogue dialogue = sign_in(std::string("\n  ") + EMAIL + " \n");

    EXPECT_EQ(dialogue.status, 0) << dialogue.err;
    EXPECT_EQ(dialogue.err, "");
    // The prompt appears twice because the first input line is blank. The second answer is typed
    // with spaces around it, yet the address is shown, sent and stored without them.
    EXPECT_EQ(dialogue.out,
              "E-mail address: E-mail address: Check your mailbox ops@acme.example and open the "
              "confirmation link. Waiting...\nSigned in as ops@acme.example.\n");
    // Even with a link that is confirmed at once, one pause comes before the token is there.
    EXPECT_EQ(dialogue.pauses, std::vector<seconds>{SIGN_IN_POLL_INTERVAL});
    EXPECT_EQ(standin->control(json::object())["activations"][0]["email"], EMAIL);

    core::ConfigFact stored = current_settings();
    EXPECT_EQ(stored.user_config_file,
              core::get_server_data_dir(core::ClientId("acme")) / "user.ini");
    EXPECT_EQ(stored.get("AUTH", "email"), EMAIL);
    const std::string token = stored.get("AUTH", "oauth_token");
    // Stops the test here if there is no token: an empty string is found in any text, so the two
    // searches below would say nothing about the token.
    ASSERT_FALSE(token.empty());
    // Searches the raw text of user.ini, whereas get() above returned the token in readable form.
    EXPECT_EQ(test::read_file(stored.user_config_file).find(token), std::string::npos);
    EXPECT_FALSE(logs.mentions(token));
    EXPECT_EQ(core::AuthApp(stored).validate_token(), (core::Validation{true, true}));
}

TEST_F(TerminalSignInTest, WaitsWhilePendingUntilTheLinkIsConfirmed) {
    serve();
    // A pause comes before each token request. The requests after pauses 1 and 2 find the link
    // unconfirmed; the hook confirms it during pause 3, so the third request brings the token.
    // That gives three pauses and three requests.
    const Dialogue dialogue = sign_in(std::string(EMAIL) + "\n", [&](int pause) {
        if (pause == 3) {
            // Looked up inside the hook, because the activation exists only once the sign-in has
            // asked for it.
            const std::string guid = standin->control(json::object())["activations"][0]["guid"];
            standin->control({{"confirm", {guid}}});
        }
    });

    EXPECT_EQ(dialogue.status, 0) << dialogue.err;
    EXPECT_EQ(dialogue.pauses.size(), 3U);
    EXPECT_EQ(requests("token"), 3);
    EXPECT_NE(dialogue.out.find("Signed in as ops@acme.example."), std::string::npos);
    EXPECT_FALSE(current_settings().get("AUTH", "oauth_token").empty());
}

TEST_F(TerminalSignInTest, RateLimitDoublesTheWaitUpToItsCap) {
    serve({"--auto-confirm"});
    // Six refusals are scripted, so the seventh token request is the first to get the normal,
    // confirmed answer.
    standin->control({{"script", {{"token", {429, 429, 429, 429, 429, 429}}}}});
    const Dialogue dialogue = sign_in(std::string(EMAIL) + "\n");

    EXPECT_EQ(dialogue.status, 0) << dialogue.err;
    // The first wait is the usual 3 seconds, and each 429 doubles the next one: 6, 12, 24, 48. The
    // fifth refusal would give 96 and is held at 60, and the sixth stays at 60, which makes seven
    // waits for seven requests.
    EXPECT_EQ(dialogue.pauses,
              (std::vector<seconds>{seconds(3), seconds(6), seconds(12), seconds(24), seconds(48),
                                    seconds(60), seconds(60)}));
    EXPECT_NE(dialogue.out.find("Too many attempts. Cooling down...\n"), std::string::npos);
    EXPECT_EQ(requests("token"), 7);
}

TEST_F(TerminalSignInTest, FailuresShowTheirTranslatedText) {
    struct Case {
        std::string name;
        std::string input;
        json script;  // the standin's scripted answers
        bool dead_backend;
        std::string language;
        std::string err;
    };
    // The cases stop at different stages: at the connection, at the address, at the token request,
    // at the validation that follows a received token, and at the prompt when the input ends. For
    // the expired link, the text after the prefix is the message from the backend's own answer.
    const std::vector<Case> cases = {
        {"network failure", "ops@acme.example\n", json::object(), true, "en",
         "Sign-in failed: The server cannot be reached. Check the network connection and try "
         "again.\n"},
        {"network failure in Dutch", "ops@acme.example\n", json::object(), true, "nl",
         "Aanmelden mislukt: De server is niet bereikbaar. Controleer de netwerkverbinding en "
         "probeer het opnieuw.\n"},
        {"address refused", "not-an-address\n", json::object(), false, "en",
         "Sign-in failed: A valid Email is required\n"},
        {"link expired",
         "ops@acme.example\n",
         {{"token", {{{"status", 400}, {"body", {{"message", "Link expired"}}}}}}},
         false,
         "en",
         "Sign-in failed: Link expired\n"},
        {"token refused at validation",
         "ops@acme.example\n",
         {{"validate", {403}}},
         false,
         "en",
         "Sign-in failed: Token validation failed. Please retry.\n"},
        {"input ends", "", json::object(), false, "en", "Sign-in cancelled.\n"},
    };
    serve({"--auto-confirm"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the settings for each case, with the token empty again, so that no case builds
        // on the one before it. The standin keeps running throughout; a dead-backend case merely
        // points the client elsewhere.
        configure(c.dead_backend ? DEAD_BACKEND : standin->base_url(), c.language);
        standin->control({{"script", c.script}});
        const Dialogue dialogue = sign_in(c.input);
        // A cancelled sign-in ends with the same status as a failed one; only the text on err
        // tells them apart.
        EXPECT_EQ(dialogue.status, 1);
        EXPECT_EQ(dialogue.err, c.err);
        EXPECT_EQ(dialogue.out.find("Signed in"), std::string::npos);
    }
}

TEST_F(TerminalSignInTest, SignOutEmptiesTheTokenWhateverTheBackendAnswers) {
    struct Case {
        std::string name;
        json script;
        bool dead_backend;
    };
    const std::vector<Case> cases = {
        {"session ended", json::object(), false},
        {"backend fails", {{"deactivate", {500}}}, false},
        {"backend unreachable", json::object(), true},
    };
    serve({"--token", TOKEN});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the token back, since the sign-out of the previous case emptied it.
        configure(c.dead_backend ? DEAD_BACKEND : standin->base_url(), "en", TOKEN);
        standin->control({{"script", c.script}});
        const Dialogue dialogue = sign_out();
        EXPECT_EQ(dialogue.status, 0) << dialogue.err;
        EXPECT_EQ(dialogue.out, "Signed out.\n");
        core::ConfigFact stored = current_settings();
        EXPECT_EQ(stored.get("AUTH", "oauth_token"), "");
        // Signing out rewrites user.ini, and the upload_url that was entered by hand has to
        // survive that.
        EXPECT_EQ(stored.get("SETTINGS", "upload_url"),
                  c.dead_backend ? DEAD_BACKEND : standin->base_url());
    }
    // Three sign-outs but two requests: the one against the dead address never reaches the
    // standin, while the one answered with 500 is counted.
    EXPECT_EQ(requests("deactivate"), 2);
}

TEST_F(TerminalSignInTest, SignedOutTokenIsRefusedByTheBackend) {
    serve({"--token", TOKEN});
    configure(standin->base_url(), "en", TOKEN);
    ASSERT_EQ(sign_out().status, 0);

    core::ConfigFact settings = current_settings();
    // Puts the old token back in memory without saving it, so that the validation presents a token
    // whose session has ended.
    settings.set("AUTH", "oauth_token", TOKEN);
    core::AuthApp auth(settings);
    // Compared with the {true, true} of a fresh sign-in, only the second value changes when the
    // backend answers the token with 403.
    EXPECT_EQ(auth.validate_token(), (core::Validation{true, false}));
    EXPECT_EQ(auth.last_validation_http_status, 403);
}

}  // namespace
}  // namespace tarvel::server
