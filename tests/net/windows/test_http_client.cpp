// The WinHTTP client against the reference backend on the host, which scripts/check-windows
// starts with a certificate for localhost whose CA it put into the prefix's Root store.
// Requests go to https://localhost:<port>, as a Windows agent names its archive.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::net {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 engine(seed);
    std::string data(size, '\0');
    for (auto& c : data) {
        c = static_cast<char>(engine() & 0xFF);
    }
    return data;
}

void write_bytes(const std::filesystem::path& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One backend for the whole binary: each test sets the faults it needs and clears them.
class WinHttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override {
        origin_ = environment("TARVEL_STANDIN_ORIGIN");
        if (origin_.empty()) {
            GTEST_SKIP() << "no reference backend: run these tests through scripts/check-windows";
        }
        token_ = environment("TARVEL_STANDIN_TOKEN");
        archive_ = environment("TARVEL_STANDIN_ARCHIVE");
        control(nlohmann::json::object());
    }
    void TearDown() override {
        if (!origin_.empty()) {
            control({{"delay_ms", {{"folders", 0}, {"upload", 0}}},
                     {"receive_delay_ms", {{"upload", 0}}},
                     {"trickle_ms", {{"folders", 0}}}});
        }
    }

    Request get(std::string url) const {
        Request request;
        request.url = std::move(url);
        request.connect_timeout = 10s;
        request.read_timeout = 30s;
        return request;
    }
    std::string catalog_url() const { return origin_ + "/software/Tarvel_Upload_Folders.txt"; }

    nlohmann::ordered_json control(const nlohmann::json& change) {
        Request request = get(origin_ + "/control");
        request.method = "POST";
        request.body = JsonBody{nlohmann::ordered_json::parse(change.dump())};
        const Response response = client_.send(request);
        if (response.status != 200) {
            throw std::runtime_error("the backend refused a control request: " + response.body);
        }
        return response.json();
    }
    int requests(const char* endpoint) {
        return control(nlohmann::json::object())["requests"].value(endpoint, 0);
    }

    std::string origin_;
    std::string token_;
    std::filesystem::path archive_;
    HttpClient client_;
};

TEST_F(WinHttpClientTest, TheSystemStoreIsTrustedAndAnotherNameIsAnSslErrorUnlessUnverified) {
    const Response trusted = client_.send(get(catalog_url()));
    EXPECT_EQ(trusted.status, 200);
    EXPECT_NE(trusted.body.find("Tarvel_Upload_Folders:"), std::string::npos) << trusted.body;

    // The certificate names localhost alone.
    const std::string port = origin_.substr(origin_.rfind(':'));
    Request other_name = get("https://127.0.0.1" + port + "/software/Tarvel_Upload_Folders.txt");
    try {
        client_.send(other_name);
        FAIL() << "a certificate for another name was trusted";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(error_kind(e), "SSLError") << e.what();
    }
    other_name.verify = false;
    EXPECT_EQ(client_.send(other_name).status, 200);
    other_name.verify = true;
    EXPECT_THROW(client_.send(other_name), SSLError);
}

TEST_F(WinHttpClientTest, RefusedConnectionIsConnectionError) {
    // Port 1 on the loopback has no listener.
    try {
        client_.send(get("https://localhost:1/"));
        FAIL() << "a closed port answered";
    } catch (const RequestException& e) {
        EXPECT_EQ(error_kind(e), "ConnectionError") << e.what();
    }
}

TEST_F(WinHttpClientTest, SilentServerIsReadTimeout) {
    control({{"delay_ms", {{"folders", 5000}}}});
    Request request = get(catalog_url());
    request.read_timeout = 1s;
    try {
        client_.send(request);
        FAIL() << "a silent server did not time out";
    } catch (const Timeout& e) {
        EXPECT_EQ(error_kind(e), "ReadTimeout") << e.what();
    }
}

TEST_F(WinHttpClientTest, AnAnswerThatTricklesEndsWithinTheReadTimeout) {
    control({{"trickle_ms", {{"folders", 400}}}});
    Request request = get(catalog_url());
    request.read_timeout = 2s;
    EXPECT_THROW(client_.send(request), ReadTimeout);
}

TEST_F(WinHttpClientTest, RedirectIsReturnedNotFollowed) {
    const int before = requests("folders");
    control(
        {{"script", {{"folders", nlohmann::json::array({{{"status", 302}, {"body", "moved"}}})}}}});
    const Response response = client_.send(get(catalog_url()));
    EXPECT_EQ(response.status, 302);
    EXPECT_EQ(response.body, "moved");
    EXPECT_EQ(requests("folders"), before + 1);
}

TEST_F(WinHttpClientTest, ByteCapStopsLargerBodies) {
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

TEST_F(WinHttpClientTest, QueryParametersAndJsonBodies) {
    Request token = get(origin_ + "/uploadservicetest/api/auth/token?first=1#fragment");
    token.params = {{"guid", "a b&c=d"}, {"x", "\xC3\xA9"}};
    EXPECT_EQ(client_.send(token).url,
              origin_ + "/uploadservicetest/api/auth/token?first=1&guid=a%20b%26c%3Dd&x=%C3%A9");

    Request initiate = get(origin_ + "/uploadservicetest/api/auth/initiate");
    initiate.method = "POST";
    initiate.body = JsonBody{{{"Email", "someone@example.com"}}};
    const Response response = client_.send(initiate);
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_TRUE(response.json().contains("activationGuid")) << response.body;
    EXPECT_EQ(response.headers.at("content-type").substr(0, 16), "application/json");
}

TEST_F(WinHttpClientTest, MultipartStreamsFilesIntactAndSendsThemAgain) {
    if (archive_.empty()) {
        GTEST_SKIP() << "the backend's archive folder is not known (TARVEL_STANDIN_ARCHIVE)";
    }
    TempDir dir;
    const std::string big = random_bytes(3 * 1024 * 1024 + 17, 1);
    const std::string small = random_bytes(1000, 2);
    write_bytes(dir / "big.bin", big);
    write_bytes(dir / "small.bin", small);

    Request request = get(origin_ + "/uploadservicetest/api/upload/multiple");
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer " + token_}};
    request.body = MultipartBody{{
        FilePart::open("Files[0].File", dir / "big.bin", "big.bin"),
        TextPart{"Files[0].RelativeFolderPath", "WinHttp/2024"},
        TextPart{"files[0].Type", "ToBrovik"},
        FilePart::open("Files[1].File", dir / "small.bin", "small.bin"),
        TextPart{"Files[1].RelativeFolderPath", "WinHttp"},
        TextPart{"files[1].Type", "ToBrovik"},
    }};
    int sent = 0;
    request.on_sent = [&sent] { ++sent; };
    const auto archived_big = archive_ / "WinHttp" / "2024" / "big.bin";
    const auto archived_small = archive_ / "WinHttp" / "small.bin";
    for (int attempt = 1; attempt <= 2; ++attempt) {
        std::filesystem::remove(archived_big);
        std::filesystem::remove(archived_small);
        const Response response = client_.send(request);
        ASSERT_EQ(response.status, 200) << "attempt " << attempt << ": " << response.body;
        const auto answer = response.json();
        ASSERT_EQ(answer.size(), 2u) << response.body;
        EXPECT_TRUE(answer[0]["success"].get<bool>()) << response.body;
        EXPECT_TRUE(read_bytes(archived_big) == big) << "attempt " << attempt;
        EXPECT_TRUE(read_bytes(archived_small) == small) << "attempt " << attempt;
        EXPECT_EQ(sent, attempt);
    }
}

// The sender hears once that the whole request has gone out, and its abort test ends the
// transfer at once, with or without the body sent.
TEST_F(WinHttpClientTest, TheSenderHearsWhenTheRequestHasGoneOutAndMayGiveItUp) {
    TempDir dir;
    write_bytes(dir / "big.bin", random_bytes(8 * 1024 * 1024, 3));
    Request request = get(origin_ + "/uploadservicetest/api/upload/multiple");
    request.method = "POST";
    request.headers = {{"Authorization", "Bearer " + token_}};
    request.body = MultipartBody{{FilePart::open("Files[0].File", dir / "big.bin", "big.bin"),
                                  TextPart{"Files[0].RelativeFolderPath", "Scans"},
                                  TextPart{"files[0].Type", "ToBrovik"}}};
    int sent = 0;
    request.on_sent = [&sent] { ++sent; };

    struct Case {
        const char* label;
        const char* fault;
        int fault_ms;
        bool abort_once_sent;
        int expected_sent;
    };
    const std::vector<Case> cases{
        {"given up while the body is taken slowly", "receive_delay_ms", 200, false, 0},
        {"given up while its answer is awaited", "delay_ms", 20000, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        control({{"receive_delay_ms", {{"upload", 0}}}, {"delay_ms", {{"upload", 0}}}});
        control({{c.fault, {{"upload", c.fault_ms}}}});
        sent = 0;
        const auto start = std::chrono::steady_clock::now();
        request.abort = [&](bool whole) {
            return c.abort_once_sent ? whole : std::chrono::steady_clock::now() - start > 1s;
        };
        EXPECT_THROW(client_.send(request), Aborted);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
        EXPECT_EQ(sent, c.expected_sent);
    }
    control({{"receive_delay_ms", {{"upload", 0}}}, {"delay_ms", {{"upload", 0}}}});
    request.abort = {};
    sent = 0;
    EXPECT_EQ(client_.send(request).status, 200);
    EXPECT_EQ(sent, 1);
}

TEST(WinHttpFilePartTest, MissingFileFailsWhenThePartIsMade) {
    TempDir dir;
    EXPECT_THROW(FilePart::open("Files[0].File", dir / "absent.pdf", "absent.pdf"), OSError);
}

struct SafeUrlCase {
    std::string url;
    std::string shown;
};

class WinHttpSafeUrlTest : public ::testing::TestWithParam<SafeUrlCase> {};

TEST_P(WinHttpSafeUrlTest, KeepsSchemeHostPortAndPathOnly) {
    EXPECT_EQ(safe_url(GetParam().url), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Urls, WinHttpSafeUrlTest,
    ::testing::Values(
        SafeUrlCase{"https://127.0.0.1:8443/uploadservicetest/api/auth/token?guid=abc",
                    "https://127.0.0.1:8443/uploadservicetest/api/auth/token"},
        SafeUrlCase{"https://user:secret@host.example/a/b?x=1#part", "https://host.example/a/b"},
        SafeUrlCase{"https://host.example", "https://host.example/"},
        SafeUrlCase{"/api/auth/token?guid=abc", "/api/auth/token"},
        SafeUrlCase{"ht tp://user:secret@host?x=1", "<invalid URL>"}));

}  // namespace
}  // namespace tarvel::net
