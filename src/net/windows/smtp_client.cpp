// The mail transport over Winsock and Schannel: the SMTP dialogue of RFC 5321 with
// STARTTLS (RFC 3207) or TLS from the first byte, and AUTH LOGIN or PLAIN (RFC 4954),
// the mechanisms in the order libcurl picks them. The whole delivery has the server's
// time-out, as on Linux.
#include "net/smtp_client.hpp"

#include <fmt/format.h>

#include <optional>

#include "common/text.hpp"
#include "crypto/crypto.hpp"
#include "net/windows/tls_socket.hpp"

namespace tarvel::net {
namespace {

// A reply longer than this is no server's: the delivery ends rather than keep reading.
constexpr std::size_t REPLY_LIMIT = 64 * 1024;

struct Reply {
    int code = 0;
    std::vector<std::string> lines;  // the text of each line, after the code

    std::string text() const {
        std::string joined;
        for (const std::string& line : lines) {
            joined += (joined.empty() ? "" : " ") + line;
        }
        return fmt::format("{} {}", code, joined);
    }
};

// A line that starts with "." gets a second one, so that no line of the mail ends it.
std::string dot_stuffed(const std::string& text) {
    std::string wire;
    wire.reserve(text.size() + 16);
    bool line_start = true;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (line_start && text[i] == '.') {
            wire += '.';
        }
        wire += text[i];
        line_start = text[i] == '\n' && i > 0 && text[i - 1] == '\r';
    }
    return wire;
}

class Dialogue {
  public:
    Dialogue(const SmtpServer& server, const std::stop_token& stop)
        : host_(server.host),
          socket_(server.host, server.port, TlsSocket::Clock::now() + server.timeout,
                  [stop] { return stop.stop_requested(); }) {}

    // Text that came behind the last reply before TLS would be read as if it came through
    // TLS: someone on the way could answer for the server.
    void start_tls() {
        if (!buffer_.empty()) {
            throw SSLError(fmt::format("{} sent more than its reply before TLS began", host_));
        }
        socket_.start_tls();
    }

    Reply read_reply() {
        Reply reply;
        for (;;) {
            const std::string line = next_line();
            if (line.size() < 3 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
                !std::isdigit(static_cast<unsigned char>(line[1])) ||
                !std::isdigit(static_cast<unsigned char>(line[2])) ||
                (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
                throw SMTPException(fmt::format("{} answered what is not SMTP: {}", host_, line));
            }
            reply.code = std::stoi(line.substr(0, 3));
            reply.lines.push_back(line.size() > 4 ? line.substr(4) : "");
            if (line.size() == 3 || line[3] == ' ') {
                return reply;
            }
        }
    }

    Reply command(const std::string& line) {
        socket_.send(line + "\r\n");
        return read_reply();
    }

    // The command, and its reply unless it has the code wanted.
    void expect(const std::string& line, int wanted, const char* step) {
        const Reply reply = command(line);
        if (reply.code != wanted) {
            refuse(step, reply);
        }
    }

    void send(std::string_view data) { socket_.send(data); }

    [[noreturn]] void refuse(const char* step, const Reply& reply) const {
        throw SMTPException(fmt::format("{} refused {}: {}", host_, step, reply.text()));
    }

  private:
    std::string next_line() {
        for (;;) {
            const std::size_t end = buffer_.find("\r\n");
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            if (buffer_.size() > REPLY_LIMIT) {
                throw SMTPException(fmt::format("{} sent an endless reply line", host_));
            }
            buffer_ += socket_.receive();
        }
    }

    std::string host_;
    TlsSocket socket_;
    std::string buffer_;
};

// The EHLO reply's extensions, each with its parameters, compared in lower case.
struct Extensions {
    std::vector<std::string> lines;

    bool has(std::string_view name) const { return parameters(name).has_value(); }

    std::optional<std::string> parameters(std::string_view name) const {
        for (const std::string& line : lines) {
            const std::string lower = lower_ascii(line);
            if (lower == name) {
                return "";
            }
            if (lower.starts_with(name) &&
                (lower[name.size()] == ' ' || lower[name.size()] == '=')) {
                return lower.substr(name.size() + 1);
            }
        }
        return std::nullopt;
    }

    bool offers_mechanism(std::string_view mechanism) const {
        const std::optional<std::string> offered = parameters("auth");
        if (!offered) {
            return false;
        }
        for (const std::string& word : split_words(*offered)) {
            if (word == mechanism) {
                return true;
            }
        }
        return false;
    }

    static std::vector<std::string> split_words(const std::string& text) {
        std::vector<std::string> words;
        std::size_t start = 0;
        while (start < text.size()) {
            const std::size_t end = text.find(' ', start);
            const std::size_t stop = end == std::string::npos ? text.size() : end;
            if (stop > start) {
                words.push_back(text.substr(start, stop - start));
            }
            start = stop + 1;
        }
        return words;
    }
};

Extensions greet(Dialogue& dialogue, bool plain_relay) {
    const Reply reply = dialogue.command("EHLO localhost");
    if (reply.code == 250) {
        return {std::vector<std::string>(reply.lines.begin() + 1, reply.lines.end())};
    }
    // A relay that knows no extensions still knows HELO; TLS and AUTH need EHLO.
    if (plain_relay && reply.code >= 500) {
        dialogue.expect("HELO localhost", 250, "the greeting");
        return {};
    }
    dialogue.refuse("the greeting", reply);
}

void authenticate(Dialogue& dialogue, const Extensions& extensions, const SmtpServer& server) {
    const auto refused = [&](const Reply& reply) {
        throw SMTPAuthenticationError(
            fmt::format("{} refused the login: {}", server.host, reply.text()));
    };
    if (extensions.offers_mechanism("login")) {
        Reply reply = dialogue.command("AUTH LOGIN");
        if (reply.code != 334) {
            refused(reply);
        }
        reply = dialogue.command(crypto::base64_encode(server.username));
        if (reply.code != 334) {
            refused(reply);
        }
        reply = dialogue.command(crypto::base64_encode(server.password));
        if (reply.code != 235) {
            refused(reply);
        }
        return;
    }
    if (extensions.offers_mechanism("plain")) {
        std::string credentials;
        credentials += '\0';
        credentials += server.username;
        credentials += '\0';
        credentials += server.password;
        const Reply reply = dialogue.command("AUTH PLAIN " + crypto::base64_encode(credentials));
        if (reply.code != 235) {
            refused(reply);
        }
        return;
    }
    // As libcurl does: a server that offers no known mechanism is asked for the mail
    // without a login, and refuses the sender if it wants one.
}

void deliver(Dialogue& dialogue, const SmtpServer& server, const MailMessage& message) {
    const Reply greeting = dialogue.read_reply();
    if (greeting.code != 220) {
        dialogue.refuse("the connection", greeting);
    }
    const bool relay = server.security == SmtpSecurity::Relay && server.username.empty();
    Extensions extensions = greet(dialogue, relay);
    if (server.security == SmtpSecurity::StartTls) {
        if (!extensions.has("starttls")) {
            throw SSLError(fmt::format("{} does not offer STARTTLS", server.host));
        }
        const Reply reply = dialogue.command("STARTTLS");
        if (reply.code != 220) {
            throw SSLError(fmt::format("{} refused STARTTLS: {}", server.host, reply.text()));
        }
        dialogue.start_tls();
        extensions = greet(dialogue, false);
    }
    if (!server.username.empty()) {
        authenticate(dialogue, extensions, server);
    }
    dialogue.expect(fmt::format("MAIL FROM:<{}>", message.sender), 250, "the sender");
    std::optional<Reply> refusal;
    int accepted = 0;
    for (const std::string& recipient : message.recipients) {
        const Reply reply = dialogue.command(fmt::format("RCPT TO:<{}>", recipient));
        if (reply.code == 250 || reply.code == 251) {
            ++accepted;
        } else {
            refusal = reply;
        }
    }
    if (accepted == 0) {
        dialogue.refuse("every recipient", refusal.value_or(Reply{0, {"no recipient given"}}));
    }
    dialogue.expect("DATA", 354, "the message");
    dialogue.send(dot_stuffed(mail_text(message)));
    dialogue.expect(".", 250, "the message");
    // The mail is the server's now: how the goodbye goes does not matter.
    try {
        dialogue.command("QUIT");
    } catch (const Error&) {
    }
}

}  // namespace

void send_smtp(const SmtpServer& server, const MailMessage& message, std::stop_token stop) {
    try {
        Dialogue dialogue(server, stop);
        if (server.security == SmtpSecurity::Tls) {
            dialogue.start_tls();
        }
        deliver(dialogue, server, message);
    } catch (const Aborted& e) {
        throw SMTPCancelled(e.what());
    }
}

}  // namespace tarvel::net
