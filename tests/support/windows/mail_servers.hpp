#pragma once
// The mail servers of the Windows tests as the tests see them: the aiosmtpd listeners
// that scripts/check-windows runs on the host for the whole run (mail_servers.py), one
// per way of delivering, each with a certificate for localhost. "starttls" and
// "starttls-plain" want STARTTLS and a login (the second offers only AUTH PLAIN), "tls"
// speaks TLS from the first byte, "untrusted" too but with a certificate the prefix does
// not trust, "relay" is plain.
#include <filesystem>
#include <string>
#include <vector>

#include "support/received_mail.hpp"

namespace tarvel::test {

class MailServers {
  public:
    static constexpr const char* USER = "mailer";
    static constexpr const char* PASSWORD = "mail-secret";

    // Throws std::runtime_error outside scripts/check-windows.
    MailServers();

    int port(const std::string& name) const;
    // What the listener has received in this run, from every test binary.
    std::vector<ReceivedMail> received(const std::string& name) const;

  private:
    std::filesystem::path folder_;
};

}  // namespace tarvel::test
