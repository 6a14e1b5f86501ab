// What only the WinHTTP client does: trust through the system's store, which holds the
// CA of the backend that scripts/check-windows runs on the host for localhost.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/http_client.hpp"
#include "support/http_backend.hpp"

namespace tarvel::net {
namespace {

using namespace std::chrono_literals;

Request get(std::string url) {
    Request request;
    request.url = std::move(url);
    request.connect_timeout = 10s;
    request.read_timeout = 30s;
    return request;
}

TEST(WinHttpClientTest, TheSystemStoreIsTrustedAndAnotherNameIsAnSslErrorUnlessUnverified) {
    test::HttpBackend backend;
    HttpClient client;
    const Response trusted =
        client.send(get(backend.origin() + "/software/Tarvel_Upload_Folders.txt"));
    EXPECT_EQ(trusted.status, 200);
    EXPECT_NE(trusted.body.find("Tarvel_Upload_Folders:"), std::string::npos) << trusted.body;

    // The certificate names localhost alone. One client throughout: a kept connection
    // never carries a request whose verification differs from the one it was opened with.
    const std::string origin = backend.origin();
    Request other_name = get("https://127.0.0.1" + origin.substr(origin.rfind(':')) +
                             "/software/Tarvel_Upload_Folders.txt");
    try {
        client.send(other_name);
        FAIL() << "a certificate for another name was trusted";
    } catch (const ConnectionError& e) {
        EXPECT_EQ(error_kind(e), "SSLError") << e.what();
    }
    other_name.verify = false;
    EXPECT_EQ(client.send(other_name).status, 200);
    other_name.verify = true;
    EXPECT_THROW(client.send(other_name), SSLError);
}

TEST(WinHttpClientTest, RefusedConnectionIsConnectionError) {
    HttpClient client;
    // Nothing listens on port 1 of the loopback; WinHTTP says 12029.
    try {
        client.send(get("https://localhost:1/"));
        FAIL() << "a closed port answered";
    } catch (const RequestException& e) {
        EXPECT_EQ(error_kind(e), "ConnectionError") << e.what();
    }
}

}  // namespace
}  // namespace tarvel::net
