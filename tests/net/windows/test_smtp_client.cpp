// The mail transport over Winsock and Schannel against aiosmtpd on the host.
#include <gtest/gtest.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "net/smtp_client.hpp"
#include "support/windows/mail_servers.hpp"

namespace tarvel::net {
namespace {
using test::MailServers;

// A lone "." line would end the mail early if the transport did not double it.
MailMessage message() {
    // The text after the lone dot shows whether the mail was cut: a receiver that took the dot for
    // the end would not have it.
    return {"tarvel@example.com",
            {"ops@example.com", "admin@example.com"},
            "Tarvel Server | Error report | host",
            "Tarvel client: acme\n\nline one\n.line with a dot\n.\nafter the lone dot\n"};
}

// Gives the kind of a thrown Error, or "(sent)" when the action returns. Other exception types are
// not caught here.
std::string failure_kind(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& e) {
        return std::string(e.kind());
    }
    return "(sent)";
}

// A TCP socket on a loopback port of its own: listening, it never greets; not listening,
// it refuses every connection while it keeps the port from anyone else.
class LoopbackSocket {
  public:
    // sin_port stays 0, so the bind picks a free port. A failure is reported with ADD_FAILURE
    // because a constructor cannot use the ASSERT macros, which return from the function;
    // construction then goes on.
    explicit LoopbackSocket(bool listening) {
        WSADATA data{};
        WSAStartup(MAKEWORD(2, 2), &data);
        socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int size = sizeof address;
        // The order matters: bind chooses the port, listen runs only for a listening socket, and
        // getsockname comes last to write the chosen port back into address. The || stops at the
        // first call that fails.
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (listening && ::listen(socket_, 4) != 0) ||
            getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "no loopback socket: " << WSAGetLastError();
        }
        // The port is in network byte order in the address and in host order everywhere else.
        port_ = ntohs(address.sin_port);
    }
    // The socket has to be closed while Winsock is still up. Winsock counts its start-ups, so this
    // clean-up pairs with the constructor's WSAStartup and leaves other users in the process
    // alone.
    ~LoopbackSocket() {
        closesocket(socket_);
        WSACleanup();
    }
    // A copy would close the same socket twice.
    LoopbackSocket(const LoopbackSocket&) = delete;
    LoopbackSocket& operator=(const LoopbackSocket&) = delete;
    int port() const { return port_; }
    SOCKET socket() const { return socket_; }

  private:
    SOCKET socket_ = INVALID_SOCKET;
    int port_ = 0;
};

class WindowsSmtpClient : public testing::Test {
  protected:
    MailServers servers;
};

// The listener is the name under which MailServers gives both the port and the received mails.
struct Delivery {
    const char* listener;
    SmtpSecurity security;
    bool login;
};

TEST_F(WindowsSmtpClient, DeliversInEveryWayWithEnvelopeHeadersAndEveryLineOfTheBody) {
    const std::vector<Delivery> cases = {
        {"starttls", SmtpSecurity::StartTls, true},
        {"starttls-plain", SmtpSecurity::StartTls, true},
        {"tls", SmtpSecurity::Tls, false},
        {"relay", SmtpSecurity::Relay, false},
    };
    std::set<std::string> ids;
    for (const Delivery& c : cases) {
        SCOPED_TRACE(c.listener);
        // A listener may already hold mails from earlier deliveries, so the test counts from here
        // and later takes the last mail: with 3 before, it expects 4 and reads the fourth.
        const std::size_t before_count = servers.received(c.listener).size();
        // The name matters for the TLS rows: the refusal test below gets an SSLError when it
        // reaches the "tls" listener as 127.0.0.1.
        const SmtpServer target{"localhost", servers.port(c.listener), c.security,
                                c.login ? MailServers::USER : "",
                                c.login ? MailServers::PASSWORD : ""};
        // Rounded down to the second because the mail's date has no fractions and could otherwise
        // seem older than the start.
        const auto before =
            std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        ASSERT_EQ(failure_kind([&] { send_smtp(target, message()); }), "(sent)");
        const auto after = std::chrono::system_clock::now();

        const auto mails = servers.received(c.listener);
        ASSERT_EQ(mails.size(), before_count + 1);
        const test::ReceivedMail& mail = mails.back();
        EXPECT_EQ(mail.mail_from, "tarvel@example.com");
        EXPECT_EQ(mail.rcpt_tos,
                  (std::vector<std::string>{"ops@example.com", "admin@example.com"}));
        EXPECT_TRUE(mail.defects.empty()) << testing::PrintToString(mail.defects);
        EXPECT_EQ(mail.headers.at("Subject"), "Tarvel Server | Error report | host");
        EXPECT_EQ(mail.headers.at("To"), "ops@example.com, admin@example.com");
        EXPECT_EQ(mail.headers.at("Auto-Submitted"), "auto-generated");
        // The lone dot arrives as one dot on its own line with the rest of the text behind it, so
        // it was neither taken for the end of the mail nor left doubled.
        EXPECT_NE(mail.content.find("Tarvel client: acme\r\n\r\nline one\r\n.line with a dot\r\n"
                                    ".\r\nafter the lone dot\r\n"),
                  std::string::npos)
            << mail.content;
        const std::chrono::sys_seconds date{std::chrono::seconds(mail.date)};
        EXPECT_GE(date, before);
        EXPECT_LE(date, after);
        ids.insert(mail.headers.at("Message-ID"));
    }
    EXPECT_EQ(ids.size(), cases.size()) << "each mail has a Message-ID of its own";
}

// The name only labels a failed check; kind is the text that failure_kind has to return for a
// delivery to server.
struct Refusal {
    const char* name;
    SmtpServer server;
    const char* kind;
};

TEST_F(WindowsSmtpClient, RefusalsComeBackAsTheirKindsAndDeliverNothing) {
    // Bound but not listening, and alive for the whole test, so that the port refuses connections
    // and no other process can start to answer on it.
    const LoopbackSocket refusing(false);
    const int starttls = servers.port("starttls");
    // The rows fail at different stages: finding the host, connecting, TLS, login, and sending
    // without a login. Both rows against "relay" reach a server that answers, yet end as SSLError
    // because TLS cannot be set up. The .invalid domain is reserved and never resolves.
    const std::vector<Refusal> cases = {
        {"wrong password over LOGIN",
         {"localhost", starttls, SmtpSecurity::StartTls, MailServers::USER, "not-the-password"},
         "SMTPAuthenticationError"},
        {"wrong password over PLAIN",
         {"localhost", servers.port("starttls-plain"), SmtpSecurity::StartTls, MailServers::USER,
          "not-the-password"},
         "SMTPAuthenticationError"},
        {"no login where one is wanted",
         {"localhost", starttls, SmtpSecurity::StartTls, "", ""},
         "SMTPException"},
        {"certificate of an untrusted issuer",
         {"localhost", servers.port("untrusted"), SmtpSecurity::Tls, "", ""},
         "SSLError"},
        {"certificate for another name",
         {"127.0.0.1", servers.port("tls"), SmtpSecurity::Tls, "", ""},
         "SSLError"},
        {"STARTTLS wanted from a server without it",
         {"localhost", servers.port("relay"), SmtpSecurity::StartTls, "", ""},
         "SSLError"},
        {"TLS wanted from a plain server",
         {"localhost", servers.port("relay"), SmtpSecurity::Tls, "", ""},
         "SSLError"},
        {"port where nothing listens",
         {"127.0.0.1", refusing.port(), SmtpSecurity::Relay, "", ""},
         "ConnectionError"},
        {"unknown host",
         {"no-such-host.invalid", 25, SmtpSecurity::Relay, "", ""},
         "ConnectionError"},
    };
    const std::vector<std::string> listeners{"starttls", "starttls-plain", "tls", "untrusted",
                                             "relay"};
    // Runs parallel to listeners: counts[i] belongs to listeners[i], taken before the first
    // refusal.
    std::vector<std::size_t> counts;
    for (const std::string& listener : listeners) {
        counts.push_back(servers.received(listener).size());
    }
    for (const Refusal& c : cases) {
        // The table is const, so the shorter time-out goes into a copy; it keeps a case that hangs
        // from holding up the test for long.
        SmtpServer server = c.server;
        server.timeout = std::chrono::seconds(10);
        EXPECT_EQ(failure_kind([&] { send_smtp(server, message()); }), c.kind) << c.name;
    }
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        EXPECT_EQ(servers.received(listeners[i]).size(), counts[i]) << listeners[i];
    }
}

// A reply put behind the answer to STARTTLS, by the server or by someone on the way,
// would be read as if it came through TLS: the delivery ends before the handshake.
TEST_F(WindowsSmtpClient, TextBehindTheAnswerToStartTlsEndsTheDelivery) {
    // Already listening before the thread starts, so the client can connect even if accept has not
    // been called yet.
    const LoopbackSocket listener(true);
    // Plays the server's side as a fixed script. Each recv only waits for the client's next step;
    // what the client sent is not looked at.
    std::thread server([&] {
        const SOCKET peer = accept(listener.socket(), nullptr, nullptr);
        const auto say = [&](const std::string& text) {
            send(peer, text.data(), static_cast<int>(text.size()), 0);
        };
        char buffer[1024];
        say("220 ready\r\n");
        recv(peer, buffer, sizeof buffer, 0);  // EHLO
        say("250-localhost\r\n250 STARTTLS\r\n");
        recv(peer, buffer, sizeof buffer, 0);  // STARTTLS
        // Only the first line answers STARTTLS. The 250 lines go out in the same send,
        // unencrypted, so that they come directly behind that answer.
        say("220 go ahead\r\n250-localhost\r\n250 AUTH PLAIN\r\n");
        recv(peer, buffer, sizeof buffer, 0);  // a TLS hello, or the end of the connection
        closesocket(peer);
    });
    const SmtpServer target{"127.0.0.1", listener.port(), SmtpSecurity::StartTls, "", ""};
    std::string text;
    try {
        send_smtp(target, message());
    } catch (const SSLError& e) {
        // The text stays empty when the delivery throws nothing, and the search below then fails.
        text = e.what();
    }
    // The script ends once the client has sent something or closed its connection; a thread has to
    // be joined before its object is destroyed.
    server.join();
    // The message is compared and not just the kind, because a failed handshake would be an
    // SSLError as well.
    EXPECT_NE(text.find("sent more than its reply before TLS began"), std::string::npos) << text;
}

TEST_F(WindowsSmtpClient, AStopRequestOrTheTimeOutEndsADeliveryThatWaitsForTheServer) {
    // Nobody calls accept: the system completes connections up to the backlog by itself, so both
    // deliveries below connect and then wait for a greeting.
    const LoopbackSocket silent(true);
    const SmtpServer server{"127.0.0.1", silent.port(), SmtpSecurity::Relay, "", ""};
    std::stop_source stop;
    // server and stop are declared before the future, whose destructor waits for the task, so the
    // references stay valid on an early return.
    auto delivery = std::async(std::launch::async, [&] {
        return failure_kind([&] { send_smtp(server, message(), stop.get_token()); });
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(delivery.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout)
        << "the server never greets, so the delivery waits";
    stop.request_stop();
    // Well before the transport's own 20-second time-out.
    ASSERT_EQ(delivery.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(delivery.get(), "SMTPCancelled");

    // The same silent port, now with no stop token and a limit of one second: running out of time
    // has a kind of its own, apart from "SMTPCancelled".
    SmtpServer impatient = server;
    impatient.timeout = std::chrono::seconds(1);
    EXPECT_EQ(failure_kind([&] { send_smtp(impatient, message()); }), "Timeout");
}

}  // namespace
}  // namespace tarvel::net
