/*
 * Sends one fixed mail with two recipients through send_smtp to test servers on the loopback and
 * checks what arrives or which kind of error comes back. Deliveries that succeed are read from the
 * server's received() list; failures go through failure_kind, which turns a thrown Error into a
 * string to compare. Trust in the test CA comes from the SSL_CERT_FILE environment variable, so a
 * ScopedEnv has to be alive while a TLS delivery runs.
 */
#include "net/smtp_client.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include "support/reserved_port.hpp"
#include "support/silent_server.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::net {
namespace {
using test::SmtpServer;

// The body uses bare \n and has a line that starts with a dot, the character that ends a mail in
// SMTP. The delivery test searches for these lines as the receiver sees them, so the two texts
// have to change together.
MailMessage message() {
    return {"tarvel@example.com",
            {"ops@example.com", "admin@example.com"},
            "Tarvel Server | Error report | host",
            "Tarvel client: acme\n\nline one\n.line with a dot\n"};
}

// Success is a string too, so one EXPECT_EQ covers both outcomes. Only Error and types derived
// from it are caught; anything else passes through and fails the test.
std::string failure_kind(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return std::string(e.kind());
    }
    return "(sent)";
}

// Whether another socket could take the loopback port now.
bool port_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    // Without SO_REUSEADDR the bind fails while another socket holds the port. The answer is true
    // for this moment only, as the close below gives the port back.
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return bound;
}

class SmtpClient : public testing::Test {
  protected:
    test::TempDir dir;
};

// One row pairs a server mode with the client setting that fits it; login decides between the
// server's credentials and empty ones.
struct Transport {
    SmtpServer::Mode mode;
    SmtpSecurity security;
    bool login;
};

TEST_F(SmtpClient, DeliversInEveryTransportModeWithEnvelopeAndHeaders) {
    const std::vector<Transport> cases = {
        {SmtpServer::Mode::StartTlsAuth, SmtpSecurity::StartTls, true},
        {SmtpServer::Mode::ImplicitTls, SmtpSecurity::Tls, false},
        {SmtpServer::Mode::Relay, SmtpSecurity::Relay, false},
    };
    for (const Transport& c : cases) {
        // Each round has a folder of its own, declared before the server so that it is removed
        // only after the server is gone.
        test::TempDir folder;
        SmtpServer server(folder / "smtp", c.mode);
        test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
        const net::SmtpServer target{"127.0.0.1", server.port(), c.security,
                                     c.login ? SmtpServer::USER : "",
                                     c.login ? SmtpServer::PASSWORD : ""};
        send_smtp(target, message());

        const auto mails = server.received();
        // An ASSERT, because the checks below read mails[0].
        ASSERT_EQ(mails.size(), 1U) << static_cast<int>(c.mode);
        EXPECT_EQ(mails[0].mail_from, "tarvel@example.com");
        EXPECT_EQ(mails[0].rcpt_tos,
                  (std::vector<std::string>{"ops@example.com", "admin@example.com"}));
        EXPECT_NE(mails[0].content.find("Subject: Tarvel Server | Error report | host"),
                  std::string::npos);
        EXPECT_NE(mails[0].content.find("To: ops@example.com, admin@example.com"),
                  std::string::npos);
        // Each \n of the body arrives as \r\n. The line with the leading dot has a single dot
        // again, since SMTP doubles it on the wire and the receiver takes one off.
        EXPECT_NE(mails[0].content.find("Tarvel client: acme\r\n\r\nline one\r\n.line with a dot"),
                  std::string::npos)
            << mails[0].content;
    }
}

// What receivers check before they accept a mail, as Python's email package reads it: a
// Date that parses (and is now), a Message-ID of its own per mail, and the mark that
// keeps out-of-office replies away.
TEST_F(SmtpClient, MailCarriesDateMessageIdAndAutoSubmittedThatAParserAccepts) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    const net::SmtpServer target{"127.0.0.1", server.port(), SmtpSecurity::Relay, "", ""};
    const auto before = std::chrono::system_clock::now();
    // The same message goes out twice, so a difference between the two Message-IDs cannot come
    // from the content.
    send_smtp(target, message());
    send_smtp(target, message());
    const auto after = std::chrono::system_clock::now();

    const auto mails = server.received();
    ASSERT_EQ(mails.size(), 2U);
    std::set<std::string> ids;
    for (const auto& mail : mails) {
        EXPECT_TRUE(mail.defects.empty()) << testing::PrintToString(mail.defects);
        const std::chrono::sys_seconds date{std::chrono::seconds(mail.date)};
        // The mail's date has whole seconds only: a mail sent at 12:00:05.7 says 12:00:05, which
        // would lie before an unrounded start. The upper bound needs no rounding, as cutting a
        // fraction only makes the date earlier.
        EXPECT_GE(date, std::chrono::floor<std::chrono::seconds>(before)) << mail.content;
        EXPECT_LE(date, after);
        const std::string id = mail.headers.at("Message-ID");
        EXPECT_TRUE(id.starts_with("<") && id.ends_with("@example.com>")) << id;
        ids.insert(id);
        EXPECT_EQ(mail.headers.at("Auto-Submitted"), "auto-generated");
        EXPECT_EQ(mail.headers.at("Subject"), "Tarvel Server | Error report | host");
    }
    // A set drops duplicates, so two equal IDs would leave a size of 1.
    EXPECT_EQ(ids.size(), 2U);
}

TEST_F(SmtpClient, RefusalsComeBackAsTheirKinds) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::StartTlsAuth);
    const net::SmtpServer right{"127.0.0.1", server.port(), SmtpSecurity::StartTls,
                                SmtpServer::USER, SmtpServer::PASSWORD};
    {
        // The CA is trusted in this block so that the handshake succeeds and the login is what
        // gets refused.
        test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
        net::SmtpServer wrong = right;
        wrong.password = "not-the-password";
        EXPECT_EQ(failure_kind([&] { send_smtp(wrong, message()); }), "SMTPAuthenticationError");
    }
    // Without the test CA the certificate is not trusted.
    test::ScopedEnv no_trust("SSL_CERT_FILE", (dir / "empty.pem").string());
    test::write_file(dir / "empty.pem", "");
    EXPECT_EQ(failure_kind([&] { send_smtp(right, message()); }), "SSLError");
    // The certificate is still untrusted from here on, but a stopped server refuses the connection
    // before any certificate is exchanged.
    server.stop();
    EXPECT_EQ(failure_kind([&] { send_smtp(right, message()); }), "ConnectionError");
    EXPECT_TRUE(server.received().empty());
}

// The tests of a mail server that is down first: its port stays taken all along, so no
// other process on a busy machine can slip in before the server comes up.
TEST_F(SmtpClient, AServerThatComesUpLaterHasHeldItsPortAllAlong) {
    test::ReservedPort reserved;
    const int port = reserved.port();
    const net::SmtpServer relay{"127.0.0.1", port, SmtpSecurity::Relay, "", ""};
    EXPECT_FALSE(port_free(port));
    EXPECT_EQ(failure_kind([&] { send_smtp(relay, message()); }), "ConnectionError");

    // Moving the reservation hands the held port to the server without a gap; from here on only
    // the copied number in port is used.
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay, std::move(reserved));
    EXPECT_EQ(server.port(), port);
    EXPECT_EQ(failure_kind([&] { send_smtp(relay, message()); }), "(sent)");
    EXPECT_EQ(server.received().size(), 1U);
    server.stop();
    EXPECT_EQ(failure_kind([&] { send_smtp(relay, message()); }), "ConnectionError");
}

TEST_F(SmtpClient, AStopRequestEndsADeliveryThatWaitsForTheServer) {
    const test::SilentServer silent;
    const net::SmtpServer server{"127.0.0.1", silent.port(), SmtpSecurity::Relay, "", ""};
    std::stop_source stop;
    // The task holds server and stop by reference. The future is declared after both, and its
    // destructor waits for the task, so they outlive it even when the ASSERT below leaves the test
    // early.
    auto delivery = std::async(std::launch::async, [&] {
        return failure_kind([&] { send_smtp(server, message(), stop.get_token()); });
    });
    // Gives the delivery time to connect and start waiting for a greeting; the wait of 0 ms that
    // follows only polls its state.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(delivery.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the server never greets, so the delivery waits";
    stop.request_stop();
    // Well before the transport's own 20-second time-out.
    ASSERT_EQ(delivery.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(delivery.get(), "SMTPCancelled");
}

}  // namespace
}  // namespace tarvel::net
