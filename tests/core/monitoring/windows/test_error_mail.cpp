// The error mail of the Windows build, to aiosmtpd on the host over STARTTLS with a login.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/monitoring/error_journal.hpp"
#include "core/monitoring/error_mail.hpp"
#include "core/runtime/protected_secret.hpp"
#include "platforms/base/machine.hpp"
#include "support/temp_dir.hpp"
#include "support/windows/mail_servers.hpp"

namespace tarvel::core {
namespace {
using test::MailServers;

// Errors are handed straight to the journal and the mailer here, with no logger in between.
TEST(WindowsErrorMail, AnErrorRecordReachesTheMailServerOverStartTlsWithALogin) {
    test::IsolatedMachine machine;
    test::TempDir dir;
    const MailServers servers;
    monitoring_settings::Section smtp = monitoring_settings::defaults().at("SMTP");
    smtp["enabled"] = "true";
    smtp["host"] = "localhost";
    smtp["port"] = std::to_string(servers.port("starttls"));
    smtp["security"] = "starttls";
    smtp["username"] = MailServers::USER;
    // The password goes into the section in its protected form, not as clear text.
    smtp["password"] = protect(MailServers::PASSWORD);
    smtp["sender"] = "tarvel@example.com";
    smtp["recipients"] = "ops@example.com";
    smtp["interval_seconds"] = "300";
    // The server may already hold mails, so the test counts from here and expects exactly one
    // more.
    const std::size_t before = servers.received("starttls").size();

    ErrorJournal journal{dir.path(), "acme"};
    ErrorMailer mailer(smtp, {}, {journal.folder(), {}}, {}, "acme");
    const log::Record record{log::Level::Error, std::chrono::system_clock::now(),
                             "the archive refused the batch"};
    // The journal gets the record first, because the mailer was given that journal's folder.
    journal.emit(record);
    mailer.emit(record);

    // Delivery is asynchronous, so the loop polls for up to 30 seconds on a clock that does not
    // jump. Running out of time is not a failure here; the assertion below reports it together
    // with the delivery state.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (servers.received("starttls").size() == before &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto mails = servers.received("starttls");
    ASSERT_EQ(mails.size(), before + 1) << mailer.state().delivery_state;
    EXPECT_EQ(mails.back().headers.at("Subject"),
              "Tarvel Server | Error report | " + platform::host_name());
    // The client line must end in CRLF, the line ending of mail.
    EXPECT_NE(mails.back().content.find("Tarvel client: acme\r\n"), std::string::npos);
    EXPECT_NE(mails.back().content.find(" | the archive refused the batch"), std::string::npos)
        << mails.back().content;
}

}  // namespace
}  // namespace tarvel::core
