#pragma once
// Debian's aiosmtpd on 127.0.0.1 as a real mail server for the tests, in one of three
// modes, with a certificate for 127.0.0.1 signed by its own test CA.
#include <filesystem>
#include <vector>

#include "support/received_mail.hpp"
#include "support/reserved_port.hpp"

namespace tarvel::test {

class SmtpServer {
  public:
    enum class Mode { StartTlsAuth, ImplicitTls, Relay };
    static constexpr const char* USER = "mailer";
    static constexpr const char* PASSWORD = "mail-secret";

    // Throws when python3-aiosmtpd or openssl is missing or the server does not start.
    // Listens on the port given, which it takes over, or else on one the system chooses.
    SmtpServer(const std::filesystem::path& folder, Mode mode, ReservedPort port = {});
    ~SmtpServer();
    SmtpServer(const SmtpServer&) = delete;
    SmtpServer& operator=(const SmtpServer&) = delete;

    int port() const { return port_; }
    // The CA that signed the server's certificate, for SSL_CERT_FILE.
    std::filesystem::path ca_file() const { return folder_ / "ca.pem"; }
    std::vector<ReceivedMail> received() const;
    void stop();

  private:
    std::filesystem::path folder_;
    int pid_ = -1;
    int port_ = 0;
};

}  // namespace tarvel::test
