#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/standin.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::net {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;
using test::Standin;
using test::TempDir;

constexpr const char* TOKEN = "net-test-token";

// A port on 127.0.0.1 whose connections the kernel accepts but nobody ever answers.
class SilentListener {
  public:
    SilentListener() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() { close(fd_); }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// The standin in its own data folder, trusted through SSL_CERT_FILE unless a test
// says otherwise.
class HttpClientTest : public ::testing::Test {
  protected:
    HttpClientTest()
        : standin_({"--token", TOKEN}),
          cert_file_("SSL_CERT_FILE", standin_.ca_file().string()),
          cert_dir_("SSL_CERT_DIR", std::nullopt) {}

    std::string catalog_url() const {
        return standin_.origin() + "/software/Tarvel_Upload_Folders.txt";
    }

    Request get(std::string url) const {
        Request request;
        request.url = std::move(url);
        request.connect_timeout = 10s;
        request.read_timeout = 30s;
        return request;
    }

    Standin standin_;
    ScopedEnv cert_file_;
    ScopedEnv cert_dir_;
    HttpClient client_;
};

TEST_F(HttpClientTest, CertificateVerificationFollowsTheTrustStoreOfEachRequest) {
    // One client throughout: a kept-alive connection must never carry a request whose
    // verification settings differ from the ones it was opened with.
    const Request request = get(catalog_url());
    const Response trusted = client_.send(request);
    EXPECT_EQ(trusted.status, 200);
    EXPECT_NE(trusted.body.find("Tarvel_Upload_Folders:"), std::string::npos) << trusted.body;

    ScopedEnv no_ca("SSL_CERT_FILE", std::nullopt);
    try {
        client_.send(request);
        FAIL() << "an unknown CA was trusted";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(error_kind(e), "SSLError");
    }

    Request unverified = request;
    unverified.verify = false;
    EXPECT_EQ(client_.send(unverified).status, 200);
    EXPECT_THROW(client_.send(request), SSLError);
}

TEST_F(HttpClientTest, CertificateFolderIsTrustedWhenSet) {
    TempDir certs;
    std::filesystem::copy_file(standin_.ca_file(), certs / "standin.pem");
    ASSERT_EQ(test::run_program("/usr/bin/openssl", {"rehash", certs.path().string()}).exit_code,
              0);
    ScopedEnv no_file("SSL_CERT_FILE", std::nullopt);
    ScopedEnv dir("SSL_CERT_DIR", certs.path().string());
    EXPECT_EQ(client_.send(get(catalog_url())).status, 200);
}

TEST_F(HttpClientTest, RefusedConnectionIsConnectionError) {
    std::string url;
    {
        Standin gone;
        url = gone.origin() + "/software/Tarvel_Upload_Folders.txt";
    }
    try {
        client_.send(get(url));
        FAIL() << "a closed port answered";
    } catch (const RequestException& e) {
        EXPECT_EQ(error_kind(e), "ConnectionError") << e.what();
    }
}

TEST_F(HttpClientTest, UnansweredHandshakeIsConnectTimeout) {
    SilentListener listener;
    Request request = get(fmt::format("https://127.0.0.1:{}/", listener.port()));
    request.connect_timeout = 1s;
    try {
        client_.send(request);
        FAIL() << "a silent listener completed a TLS handshake";
    } catch (const Timeout& e) {
        EXPECT_EQ(error_kind(e), "ConnectTimeout") << e.what();
    }
}

}  // namespace
}  // namespace tarvel::net
