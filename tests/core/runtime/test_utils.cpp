/*
 * Tests the common request headers and logged_request(), which sends a request and writes one log
 * line about how it ended. Header tests build settings for a client id and token and compare the
 * result with hashes computed here. Request tests run against a local Standin server: its
 * control() call scripts delays and statuses, and returns what it has received, while LogCapture
 * collects the log records. A LogCapture is created just before the request it observes, so its
 * records belong to that request alone.
 */
#include "core/runtime/utils.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "core/runtime/config.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/machine.hpp"
#include "support/log_capture.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {

using namespace std::chrono_literals;
using test::LogCapture;
using test::ScopedEnv;
using test::Standin;

constexpr const char* TOKEN = "utils-test-token";

// prefix, a duration such as "153.2", then suffix.
bool is_timed_line(const std::string& line, const std::string& prefix, const std::string& suffix) {
    // The length is checked first because a short line could match both ends with the same
    // characters: "aba" starts with "ab" and ends with "ba". Without the check, the unsigned
    // subtraction below would wrap around.
    if (line.size() < prefix.size() + suffix.size() || !line.starts_with(prefix) ||
        !line.ends_with(suffix)) {
        return false;
    }
    const std::string duration =
        line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    return std::regex_match(duration, std::regex(R"(\d+\.\d)"));
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// A header the standin received last on an endpoint, matched without letter case.
std::optional<std::string> received_header(Standin& standin, const std::string& endpoint,
                                           const std::string& name) {
    // An empty object asks for the record without scripting anything. The record keeps only the
    // latest headers for an endpoint, so read them before the next request to it.
    const auto record = standin.control(nlohmann::json::object());
    if (!record["last_headers"].contains(endpoint)) {
        return std::nullopt;
    }
    for (const auto& [key, value] : record["last_headers"][endpoint].items()) {
        if (lower(key) == lower(name)) {
            return value.get<std::string>();
        }
    }
    return std::nullopt;
}

class UtilsTest : public ::testing::Test {
  protected:
    // The client id decides which device id the headers carry, and the token decides whether there
    // is an authorization header.
    ConfigFact make_settings(const std::string& client_id, const std::string& token) {
        ConfigFact settings({}, nullptr, machine_.data_root());
        settings.server_client_id = client_id;
        settings.set("AUTH", "oauth_token", token);
        return settings;
    }

    test::IsolatedMachine machine_;
};

TEST_F(UtilsTest, DeviceIdIsTheHashOfTheDecimalHardwareNode) {
    const auto node = platform::hardware_node();
    // The node number is hashed as decimal text, and a machine without one falls back to its host
    // name. Either way the id is 64 lowercase hexadecimal digits.
    const std::string expected =
        crypto::sha256_hex(node ? std::to_string(*node) : platform::host_name());
    EXPECT_EQ(Utils::get_device_id(), expected);
    EXPECT_TRUE(std::regex_match(Utils::get_device_id(), std::regex("[0-9a-f]{64}")));
}

TEST_F(UtilsTest, DeviceHeaderIsPerClientAndStable) {
    const std::string device_id = Utils::get_device_id();
    ConfigFact default_client = make_settings("default", "");
    ConfigFact other_client = make_settings("client-0123456789abcdef", "");

    EXPECT_EQ(Utils::get_common_headers().at("BV-FROM-DEVICE-ID"), device_id);
    EXPECT_EQ(Utils::get_common_headers(&default_client).at("BV-FROM-DEVICE-ID"), device_id);
    // The default client sends the plain device id, just as a call without settings does. Another
    // client sends the hash of that id, a colon and its client id, so the server sees a separate
    // device that stays the same from call to call.
    const std::string per_client = Utils::get_common_headers(&other_client).at("BV-FROM-DEVICE-ID");
    EXPECT_NE(per_client, device_id);
    EXPECT_EQ(per_client, crypto::sha256_hex(device_id + ":client-0123456789abcdef"));
    EXPECT_EQ(Utils::get_common_headers(&other_client).at("BV-FROM-DEVICE-ID"), per_client);
}

TEST_F(UtilsTest, AuthorizationCarriesTheTrimmedTokenOnlyWhenThereIsOne) {
    struct Case {
        std::string token;
        std::optional<std::string> authorization;
    };
    // Blanks around the token are cut off, and a token made only of blanks counts as none, so no
    // header with an empty "Bearer" is sent.
    const std::vector<Case> cases{{"abc.def", "Bearer abc.def"},
                                  {"  abc.def \t", "Bearer abc.def"},
                                  {"   ", std::nullopt},
                                  {"", std::nullopt}};
    for (const auto& c : cases) {
        ConfigFact settings = make_settings("default", c.token);
        const net::Headers headers = Utils::get_common_headers(&settings);
        EXPECT_EQ(headers.at("BV-FROM-APP"), "Brovik Tarvel");
        const auto found = headers.find("authorization");
        const std::optional<std::string> authorization =
            found == headers.end() ? std::nullopt : std::optional(found->second);
        EXPECT_EQ(authorization, c.authorization) << "token '" << c.token << "'";
    }
    EXPECT_FALSE(Utils::get_common_headers().contains("Authorization"));
}

class LoggedRequestTest : public UtilsTest {
  protected:
    // Members are initialised in the order of their declaration, so standin_ must stay declared
    // before cert_file_, which reads the server's CA file. Clearing SSL_CERT_DIR leaves that file
    // as the only certificate source set through the environment.
    LoggedRequestTest()
        : standin_({"--token", TOKEN}),
          cert_file_("SSL_CERT_FILE", standin_.ca_file().string()),
          cert_dir_("SSL_CERT_DIR", std::nullopt) {}

    static RequestOptions timed() {
        RequestOptions options;
        options.connect_timeout = 10s;
        options.read_timeout = 30s;
        return options;
    }

    Standin standin_;
    ScopedEnv cert_file_;
    ScopedEnv cert_dir_;
};

TEST_F(LoggedRequestTest, LogsMethodUrlWithoutQueryStatusAndDuration) {
    LogCapture log;
    // The method is given in small letters and must be logged in capitals. The query and fragment
    // may not show up in the line, and the loop below looks for the query's value in records of
    // every level.
    const auto response = Utils::logged_request(
        "get", standin_.base_url() + "/api/auth/token?guid=SECRET-GUID#frag", timed());

    const auto lines = log.messages(log::Level::Info);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(is_timed_line(lines[0],
                              fmt::format("HTTP GET https://127.0.0.1:{}/uploadservicetest/"
                                          "api/auth/token -> {} in ",
                                          standin_.port(), response.status),
                              "ms"))
        << lines[0];
    for (const auto& record : log.records()) {
        EXPECT_EQ(record.message.find("SECRET-GUID"), std::string::npos) << record.message;
    }
}

TEST_F(LoggedRequestTest, ErrorStatusIsReturnedAndLoggedAsAResponse) {
    // An HTTP error status is still an answer: the call returns it and logs it as information.
    // Only a request that gets no usable response is logged as an error and thrown.
    standin_.control({{"script", {{"validate", nlohmann::json::array({503})}}}});
    LogCapture log;
    const auto response =
        Utils::logged_request("GET", standin_.base_url() + "/api/auth/validate", timed());
    EXPECT_EQ(response.status, 503);
    const auto lines = log.messages(log::Level::Info);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(" -> 503 in "), std::string::npos) << lines[0];
    EXPECT_TRUE(log.messages(log::Level::Error).empty());
}

TEST_F(LoggedRequestTest, TransportFailuresAreLoggedByKindAndPassedOn) {
    std::string closed_origin;
    {
        // Starting a server and letting it go at the end of the block leaves an address where
        // nothing listens any more.
        Standin gone;
        closed_origin = gone.origin();
    }
    const std::string catalog = standin_.origin() + "/software/Tarvel_Upload_Folders.txt";
    struct Case {
        std::string kind;
        std::string url;
        bool trust_ca;
        int delay_ms;
        std::chrono::seconds read_timeout;
        std::optional<std::uint64_t> max_body_bytes;
    };
    // Each row provokes one kind of failure: a closed port, a CA that is not trusted, an answer
    // held back 5000 ms against a limit of 1 s, and a body longer than 10 bytes.
    const std::vector<Case> cases{
        {"ConnectionError", closed_origin + "/software/x.txt?key=v", true, 0, 30s, std::nullopt},
        {"SSLError", catalog, false, 0, 30s, std::nullopt},
        {"ReadTimeout", catalog, true, 5000, 1s, std::nullopt},
        {"ContentTooLarge", catalog, true, 0, 30s, 10},
    };
    for (const auto& c : cases) {
        // The delay is set again for each case, so the 5000 ms of the timeout row are back at 0
        // for the next one. It is also sent while the server's CA is still trusted.
        standin_.control({{"delay_ms", {{"folders", c.delay_ms}}}});
        // This lives for one round of the loop, so the rows after "SSLError" find the CA file in
        // place again.
        std::optional<ScopedEnv> no_ca;
        if (!c.trust_ca) {
            no_ca.emplace("SSL_CERT_FILE", std::nullopt);
        }
        RequestOptions options = timed();
        options.read_timeout = c.read_timeout;
        options.max_body_bytes = c.max_body_bytes;

        LogCapture log;
        try {
            Utils::logged_request("get", c.url, options);
            ADD_FAILURE() << c.kind << ": no failure";
        } catch (const net::RequestException& e) {
            EXPECT_EQ(error_kind(e), c.kind) << e.what();
        }
        const auto errors = log.messages(log::Level::Error);
        ASSERT_EQ(errors.size(), 1u) << c.kind;
        EXPECT_TRUE(is_timed_line(errors[0], "HTTP GET " + net::safe_url(c.url) + " failed after ",
                                  "ms (" + c.kind + ")"))
            << errors[0];
        // Looks for the query directly, since the check above relies on net::safe_url() for the
        // expected text.
        EXPECT_EQ(errors[0].find("key=v"), std::string::npos);
        EXPECT_TRUE(log.messages(log::Level::Info).empty()) << c.kind;
    }
}

TEST_F(LoggedRequestTest, MethodIsCheckedInAnyCaseBeforeSending) {
    const std::string url = standin_.base_url() + "/api/auth/initiate";
    RequestOptions options = timed();
    options.body = net::JsonBody{{{"Email", "someone@example.com"}}};
    for (const char* method : {"POST", "post"}) {
        EXPECT_EQ(Utils::logged_request(method, url, options).status, 200) << method;
    }
    // Both spellings of the method reached the server, which gives the count that must not change
    // below.
    EXPECT_EQ(standin_.control(nlohmann::json::object())["requests"]["initiate"], 2);

    LogCapture log;
    try {
        // An unknown method is refused with the name as it was given, before anything is logged or
        // sent, so the count stays at 2.
        Utils::logged_request("FETCH", url, options);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Unsupported HTTP method: FETCH");
    }
    EXPECT_TRUE(log.records().empty());
    EXPECT_EQ(standin_.control(nlohmann::json::object())["requests"]["initiate"], 2);
}

TEST_F(LoggedRequestTest, HeadersAreTheCommonOnesWithoutATokenUnlessGiven) {
    const std::string url = standin_.base_url() + "/api/auth/validate";

    Utils::logged_request("GET", url, timed());
    EXPECT_EQ(received_header(standin_, "validate", "BV-FROM-APP"), "Brovik Tarvel");
    EXPECT_EQ(received_header(standin_, "validate", "BV-FROM-DEVICE-ID"),
              Utils::get_common_headers().at("BV-FROM-DEVICE-ID"));
    EXPECT_EQ(received_header(standin_, "validate", "Authorization"), std::nullopt);

    RequestOptions given = timed();
    // Given headers replace the common ones instead of being added to them, which is why the
    // application header is missing from this request.
    given.headers = net::Headers{{"X-Probe", "given"}};
    Utils::logged_request("GET", url, given);
    EXPECT_EQ(received_header(standin_, "validate", "X-Probe"), "given");
    EXPECT_EQ(received_header(standin_, "validate", "BV-FROM-APP"), std::nullopt);
    EXPECT_EQ(received_header(standin_, "validate", "Authorization"), std::nullopt);
}

}  // namespace
}  // namespace tarvel::core
