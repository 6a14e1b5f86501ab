#pragma once
// One plain-text mail over SMTP: implicit TLS, STARTTLS or a plain local relay, optional
// AUTH, certificate and host-name verification against the system's trust store (on
// Linux libcurl with OpenSSL's store, SSL_CERT_FILE and SSL_CERT_DIR when set; on
// Windows Winsock and Schannel with the system store). Failures are the transport
// errors of http_client.hpp, or SMTPAuthenticationError and SMTPException.
#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "net/http_client.hpp"

namespace tarvel::net {

// The server refused the message, the sender or every recipient.
TARVEL_DEFINE_ERROR(SMTPException, RequestException);
// The server refused the user name and password.
TARVEL_DEFINE_ERROR(SMTPAuthenticationError, SMTPException);
// The caller's stop request ended the delivery.
TARVEL_DEFINE_ERROR(SMTPCancelled, SMTPException);

enum class SmtpSecurity { StartTls, Tls, Relay };

struct SmtpServer {
    std::string host;
    int port = 587;
    SmtpSecurity security = SmtpSecurity::StartTls;
    std::string username;  // empty: no AUTH
    std::string password;  // in clear, only for the time of the call
    std::chrono::seconds timeout{20};
};

struct MailMessage {
    std::string sender;
    std::vector<std::string> recipients;
    std::string subject;
    std::string body;
};

// Delivers the message; envelope and header name the same sender and recipients. A stop
// request ends a delivery still under way within about a second, with SMTPCancelled.
void send_smtp(const SmtpServer& server, const MailMessage& message, std::stop_token stop = {});

// The message as the transports send it: RFC 5322 text with CRLF line ends, a Date and
// a Message-ID of its own; a line that starts with "." is doubled only on the wire.
std::string mail_text(const MailMessage& message);

}  // namespace tarvel::net
