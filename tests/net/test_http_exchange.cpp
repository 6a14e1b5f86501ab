// The HTTP client's behaviour that is the same on every system, against the reference
// backend: on Linux a standin of each test's own, under Wine the one on the host.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "support/http_backend.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::net {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string data(size, '\0');
    for (auto& c : data) {
        c = static_cast<char>(engine() & 0xFF);
    }
    return data;
}

class HttpExchangeTest : public ::testing::Test {
  protected:
    Request get(std::string url) const {
        Request request;
        request.url = std::move(url);
        request.connect_timeout = 10s;
        request.read_timeout = 30s;
        return request;
    }

    std::string catalog_url() const {
        return backend_.origin() + "/software/Tarvel_Upload_Folders.txt";
    }

    test::HttpBackend backend_;
    HttpClient client_;
};

TEST_F(HttpExchangeTest, SilentServerIsReadTimeout) {
    backend_.control({{"delay_ms", {{"folders", 5000}}}});
    Request request = get(catalog_url());
    request.read_timeout = 1s;
    try {
        client_.send(request);
        FAIL() << "a silent server did not time out";
    } catch (const Timeout& e) {
        EXPECT_EQ(error_kind(e), "ReadTimeout") << e.what();
    }
}

// A byte every 400 ms keeps any rate limit content; the read time-out bounds the whole
// answer from the moment the request has gone out.
TEST_F(HttpExchangeTest, AnAnswerThatTricklesEndsWithinTheReadTimeout) {
    backend_.control({{"trickle_ms", {{"folders", 400}}}});
    Request request = get(catalog_url());
    request.read_timeout = 2s;
    const auto start = std::chrono::steady_clock::now();
    try {
        client_.send(request);
        FAIL() << "a trickling answer was waited for to its end";
    } catch (const Timeout& e) {
        EXPECT_EQ(error_kind(e), "ReadTimeout") << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The sender hears once that the whole request has gone out, and its abort test ends the
// transfer at once, with or without the body sent.
TEST_F(HttpExchangeTest, TheSenderHearsWhenTheRequestHasGoneOutAndMayGiveItUp) {
    TempDir dir;
    test::write_file(dir / "big.bin", random_bytes(8 * 1024 * 1024, 3));
    Request request = get(backend_.base_url() + "/api/upload/multiple");
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer " + backend_.token()}};
    request.body = MultipartBody{{
        FilePart::open("Files[0].File", dir / "big.bin", "big.bin"),
        TextPart{"Files[0].RelativeFolderPath", "Scans"},
        TextPart{"files[0].Type", "ToBrovik"},
    }};
    int sent = 0;
    request.on_sent = [&sent] { ++sent; };

    struct Case {
        const char* label;
        const char* fault;
        bool abort_once_sent;
        int expected_sent;
    };
    const std::vector<Case> cases{
        {"given up while the body is taken slowly", "receive_delay_ms", false, 0},
        {"given up while its answer is awaited", "delay_ms", true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        backend_.control({{"receive_delay_ms", {{"upload", 0}}}, {"delay_ms", {{"upload", 0}}}});
        backend_.control(
            {{c.fault, {{"upload", std::string(c.fault) == "delay_ms" ? 20000 : 200}}}});
        sent = 0;
        const auto start = std::chrono::steady_clock::now();
        request.abort = [&](bool whole) {
            return c.abort_once_sent ? whole : std::chrono::steady_clock::now() - start > 1s;
        };
        EXPECT_THROW(client_.send(request), Aborted);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        EXPECT_EQ(sent, c.expected_sent);
    }
    backend_.control({{"receive_delay_ms", {{"upload", 0}}}, {"delay_ms", {{"upload", 0}}}});
    request.abort = {};
    sent = 0;
    EXPECT_EQ(client_.send(request).status, 200);
    EXPECT_EQ(sent, 1);
}

TEST_F(HttpExchangeTest, UrlsOutsideHttpAreInvalid) {
    for (const std::string url : {"file:///etc/passwd", "not a url", "/api/auth/validate"}) {
        EXPECT_THROW(client_.send(get(url)), InvalidURL) << url;
    }
}

TEST_F(HttpExchangeTest, RedirectIsReturnedNotFollowed) {
    const int before = backend_.requests("folders");
    backend_.control(
        {{"script", {{"folders", nlohmann::json::array({{{"status", 302}, {"body", "moved"}}})}}}});
    const Response response = client_.send(get(catalog_url()));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.body, "moved");
    EXPECT_EQ(backend_.requests("folders"), before + 1);
}

TEST_F(HttpExchangeTest, ByteCapStopsLargerBodies) {
    const std::string body = client_.send(get(catalog_url())).body;
    ASSERT_FALSE(body.empty());

    Request capped = get(catalog_url());
    capped.max_body_bytes = body.size();
    EXPECT_EQ(client_.send(capped).body, body);

    capped.max_body_bytes = body.size() - 1;
    EXPECT_THROW(client_.send(capped), ContentTooLarge);

    std::string streamed;
    capped.max_body_bytes = body.size();
    capped.sink = [&](std::string_view chunk) { streamed += chunk; };
    const Response response = client_.send(capped);
    EXPECT_EQ(streamed, body);
    EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpExchangeTest, SinkFailureReachesTheCaller) {
    Request request = get(catalog_url());
    request.sink = [](std::string_view) { throw OSError("disk full"); };
    EXPECT_THROW(client_.send(request), OSError);
}

TEST_F(HttpExchangeTest, QueryParametersAreEncodedAndAppended) {
    Request request = get(backend_.base_url() + "/api/auth/token?first=1#fragment");
    request.params = {{"guid", "a b&c=d"}, {"x", "\xC3\xA9"}};
    const Response response = client_.send(request);
    EXPECT_EQ(response.url,
              backend_.base_url() + "/api/auth/token?first=1&guid=a%20b%26c%3Dd&x=%C3%A9");
}

TEST_F(HttpExchangeTest, JsonBodyArrivesAsJson) {
    Request request = get(backend_.base_url() + "/api/auth/initiate");
    request.method = "POST";
    request.body = JsonBody{{{"Email", "someone@example.com"}}};
    const Response response = client_.send(request);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_TRUE(response.json().contains("activationGuid")) << response.body;
    EXPECT_EQ(response.headers.at("content-type").substr(0, 16), "application/json");
}

TEST_F(HttpExchangeTest, HeadReadsNoBody) {
    Request request = get(catalog_url());
    request.method = "head";
    const Response response = client_.send(request);
    EXPECT_GT(response.status, 0);
    EXPECT_TRUE(response.body.empty());
}

TEST_F(HttpExchangeTest, UnsupportedMethodIsRefusedBeforeSending) {
    const int before = backend_.requests("folders");
    Request request = get(catalog_url());
    request.method = "FETCH";
    try {
        client_.send(request);
        FAIL();
    } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "Unsupported HTTP method: FETCH");
    }
    EXPECT_EQ(backend_.requests("folders"), before);
}

TEST_F(HttpExchangeTest, MultipartStreamsFilesIntactAndSendsThemAgain) {
    TempDir dir;
    const std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);
    const std::string small = random_bytes(1000, 2);
    test::write_file(dir / "big.bin", big);
    test::write_file(dir / "small.bin", small);

    Request request = get(backend_.base_url() + "/api/upload/multiple");
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer " + backend_.token()}};
    request.body = MultipartBody{{
        FilePart::open("Files[0].File", dir / "big.bin", "big.bin"),
        TextPart{"Files[0].RelativeFolderPath", "Scans/2024"},
        TextPart{"files[0].Type", "ToBrovik"},
        FilePart::open("Files[1].File", dir / "small.bin", "small.bin"),
        TextPart{"Files[1].RelativeFolderPath", "Scans"},
        TextPart{"files[1].Type", "ToBrovik"},
    }};
    const auto archived_big = backend_.archive_dir() / "Scans" / "2024" / "big.bin";
    const auto archived_small = backend_.archive_dir() / "Scans" / "small.bin";

    // The second send must start every file again from its beginning.
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::filesystem::remove(archived_big);
        std::filesystem::remove(archived_small);
        const Response response = client_.send(request);
        ASSERT_EQ(response.status, 200) << "attempt " << attempt << ": " << response.body;
        const auto answer = response.json();
        ASSERT_EQ(answer.size(), 2u) << response.body;
        EXPECT_TRUE(answer[0]["success"].get<bool>()) << response.body;
        EXPECT_TRUE(answer[1]["success"].get<bool>()) << response.body;
        EXPECT_TRUE(test::read_file(archived_big) == big) << "attempt " << attempt;
        EXPECT_TRUE(test::read_file(archived_small) == small) << "attempt " << attempt;
    }
}

TEST(FilePartTest, MissingFileFailsWhenThePartIsMade) {
    TempDir dir;
    EXPECT_THROW(FilePart::open("Files[0].File", dir / "absent.pdf", "absent.pdf"), OSError);
}

struct SafeUrlCase {
    std::string url;
    std::string shown;
};

class SafeUrlTest : public ::testing::TestWithParam<SafeUrlCase> {};

TEST_P(SafeUrlTest, KeepsSchemeHostPortAndPathOnly) {
    if (GetParam().url.find('[') != std::string::npos && test::under_wine()) {
        GTEST_SKIP() << "Wine's WinHttpCrackUrl does not split a bracketed IPv6 host "
                        "(https://[::1]:9/x gives the host \"[\" and port 0)";
    }
    EXPECT_EQ(safe_url(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, SafeUrlTest,
    ::testing::Values(
        SafeUrlCase{"https://127.0.0.1:8443/uploadservicetest/api/auth/token?guid=abc",
                    "https://127.0.0.1:8443/uploadservicetest/api/auth/token"},
        SafeUrlCase{"https://user:secret@host.example/a/b?x=1#part", "https://host.example/a/b"},
        SafeUrlCase{"https://host.example", "https://host.example/"},
        SafeUrlCase{"https://[::1]:9/x?y=1", "https://[::1]:9/x"},
        SafeUrlCase{"/api/auth/token?guid=abc", "/api/auth/token"},
        SafeUrlCase{"ht tp://user:secret@host?x=1", "<invalid URL>"}));

TEST(CanonicalMethodTest, AcceptsTheVerbsInAnyCase) {
    EXPECT_EQ(canonical_method("post"), "POST");
    EXPECT_EQ(canonical_method("Options"), "OPTIONS");
    EXPECT_EQ(canonical_method("DELETE"), "DELETE");
    EXPECT_EQ(canonical_method("FETCH"), std::nullopt);
    EXPECT_EQ(canonical_method("GET "), std::nullopt);
    EXPECT_EQ(canonical_method(""), std::nullopt);
}

TEST(ResponseTest, RaiseForStatusOnlyForErrorsAndWithoutTheQuery) {
    Response response;
    response.url = "https://host.example/software/x.txt?key=secret";
    for (const long status : {200L, 204L, 302L}) {
        response.status = status;
        EXPECT_NO_THROW(response.raise_for_status()) << status;
    }
    response.status = 404;
    try {
        response.raise_for_status();
        FAIL();
    } catch (const HTTPError& e) {
        EXPECT_STREQ(e.what(), "404 Client Error for url: https://host.example/software/x.txt");
    }
    response.status = 503;
    EXPECT_THROW(response.raise_for_status(), HTTPError);
}

TEST(ResponseTest, BodyThatIsNotJsonIsJSONDecodeError) {
    for (const char* body : {"<html>", "", "[{\"success\": true}", "1E400", "[1e999]"}) {
        Response response;
        response.body = body;
        EXPECT_THROW(response.json(), JSONDecodeError) << body;
    }
}

}  // namespace
}  // namespace tarvel::net
