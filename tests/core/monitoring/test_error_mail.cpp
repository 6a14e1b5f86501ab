/*
 * Checks how journalled errors are mailed, using local SMTP servers and a steady clock that the
 * tests can move forward. An error goes into the journal first and then to an ErrorMailer, which
 * mails the undelivered journal records in the background, one interval apart. The delivered
 * positions lie in the journal's folder, so successive mailers and the monitor's claim share them,
 * while a MailerCarry hands over the count, the last error and the time of the next attempt. Tests
 * wait for mails that must come and sleep for a short real time where none may come.
 */
#include "core/monitoring/error_mail.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "core/monitoring/journal_claim.hpp"
#include "core/runtime/protected_secret.hpp"
#include "platforms/base/machine.hpp"
#include "support/child_process.hpp"
#include "support/silent_server.hpp"
#include "support/smtp_server.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::core {
namespace {
namespace fs = std::filesystem;
using std::chrono::steady_clock;
using test::SmtpServer;

// The order of the members matters: the journal is built from dir, so dir has to come first.
// Mailers are locals of the tests and are therefore gone before the offset their clock reads.
class ErrorMail : public testing::Test {
  protected:
    test::IsolatedMachine machine;
    test::TempDir dir;
    // Atomic because the mailer reads the clock in the background while a test moves it.
    std::atomic<steady_clock::duration> offset{steady_clock::duration::zero()};

    // The returned function holds a pointer to the fixture, so it must not be called after the
    // fixture is gone. Real time still passes; the offset is only added to it.
    ErrorMailer::SteadyClock clock() {
        return [this] { return steady_clock::now() + offset.load(); };
    }
    // Loads and stores in two separate steps, which is correct only while a single thread advances
    // the clock.
    void advance(std::chrono::seconds by) { offset = offset.load() + by; }

    // Starts from the default SMTP section and replaces what a local server without login needs.
    // The interval of 300 seconds is the step by which the tests advance the clock.
    static monitoring_settings::Section relay(int port) {
        monitoring_settings::Section smtp = monitoring_settings::defaults().at("SMTP");
        smtp["enabled"] = "true";
        smtp["host"] = "127.0.0.1";
        smtp["port"] = std::to_string(port);
        smtp["security"] = "relay";
        smtp["sender"] = "tarvel@example.com";
        smtp["recipients"] = "ops@example.com";
        smtp["interval_seconds"] = "300";
        return smtp;
    }
    static log::Record error(std::string message) {
        return {log::Level::Error, std::chrono::system_clock::now(), std::move(message)};
    }
    // The client's journal, which a mailer mails from.
    ErrorJournal journal{dir.path(), "acme"};
    // The empty second member gives no starting sizes, so without delivered positions the journal
    // counts as undelivered from its beginning.
    MailerJournal feed() const { return {journal.folder(), {}}; }
    // As the logger hands a record on: to the journal, then to the mailer.
    void log_error(ErrorMailer& mailer, const std::string& message) {
        // The journal comes first because the mailer takes its records from there; told earlier,
        // it could look before the line is written.
        const log::Record record = error(message);
        journal.emit(record);
        mailer.emit(record);
    }
    // More mails than asked for also satisfy this, so tests that need an exact number check the
    // size as well.
    static bool mails_reach(const SmtpServer& server, std::size_t count) {
        return test::wait_until([&] { return server.received().size() >= count; });
    }
};

TEST_F(ErrorMail, SendMailNamesKindHostAndClientAndLogsInWithTheRevealedPassword) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::StartTlsAuth);
    // OpenSSL takes its certificate authorities from the file named here, which lets the client
    // verify the test server's certificate.
    test::ScopedEnv trust("SSL_CERT_FILE", server.ca_file().string());
    auto smtp = relay(server.port());
    smtp["security"] = "starttls";
    smtp["username"] = SmtpServer::USER;
    // The settings hold the password in protected form, and send_mail has to reveal it for the
    // login.
    smtp["password"] = protect(SmtpServer::PASSWORD);

    send_mail(smtp, "A new version is available.", {.update = true}, "acme");

    // No waiting is needed here, because send_mail returns only after the server has taken the
    // mail.
    const auto mails = server.received();
    ASSERT_EQ(mails.size(), 1U);
    EXPECT_NE(mails[0].content.find("Subject: Tarvel Server | Update available | " +
                                    platform::host_name()),
              std::string::npos);
    EXPECT_NE(mails[0].content.find("Tarvel client: acme\r\n\r\nA new version is available."),
              std::string::npos);
    // A password stored in clear is refused before anything is sent.
    smtp["password"] = SmtpServer::PASSWORD;
    EXPECT_THROW(send_mail(smtp, "x"), ValueError);
}

TEST_F(ErrorMail, TheFirstErrorGoesAtOnceAndLaterOnesOneIntervalLater) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    ErrorMailer mailer(relay(server.port()), {}, feed(), {}, "acme", clock());
    EXPECT_EQ(mailer.state().delivery_state, "ready");

    log_error(mailer, "first failure");
    ASSERT_TRUE(mails_reach(server, 1));
    // The server has the mail slightly before the mailer records its success, so the state needs a
    // wait of its own.
    EXPECT_TRUE(test::wait_until([&] { return mailer.state().delivery_state == "sent"; }));
    log_error(mailer, "second failure");
    log_error(mailer, "third failure");
    // Only 1.2 of the 300 seconds pass on the mailer's clock, so the second and third errors must
    // still be waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(server.received().size(), 1U) << "within the interval";

    // No record follows the advance, so the mailer must notice by itself that the interval is
    // over. Both waiting errors then go in one mail.
    advance(std::chrono::seconds(300));
    ASSERT_TRUE(mails_reach(server, 2));
    const auto mails = server.received();
    EXPECT_NE(mails[0].content.find("Subject: Tarvel Server | Error report | "), std::string::npos);
    EXPECT_NE(mails[0].content.find("Client error log (maximum 100 recent errors).\r\n\r\n"),
              std::string::npos);
    EXPECT_NE(mails[0].content.find(" | first failure"), std::string::npos);
    // Records of a delivered mail are not repeated in the next one.
    EXPECT_EQ(mails[1].content.find("first failure"), std::string::npos);
    EXPECT_NE(mails[1].content.find(" | second failure\r\n"), std::string::npos);
    EXPECT_NE(mails[1].content.find(" | third failure"), std::string::npos);
    // Counts the errors logged, not the mails: three errors went out in two mails.
    EXPECT_EQ(mailer.state().error_count, 3U);
    EXPECT_TRUE(mailer.state().last_sent.has_value());
}

TEST_F(ErrorMail, AFailedMailKeepsItsRecordsForTheNextAttempt) {
    // Holds the port number while no mail server answers on it, then hands it to the server
    // started later, so the mailer's settings stay valid throughout.
    test::ReservedPort reserved;
    const int port = reserved.port();
    ErrorMailer mailer(relay(port), {}, feed(), {}, "acme", clock());
    log_error(mailer, "while the server is down");
    // The first attempt must have failed before the second record is logged, so that both are left
    // for the same later mail.
    ASSERT_TRUE(test::wait_until(
        [&] { return mailer.state().delivery_state == "failed: ConnectionError"; }));
    log_error(mailer, "one more");

    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay, std::move(reserved));
    // A failed attempt also starts an interval, so the retry is due only after this step.
    advance(std::chrono::seconds(300));
    ASSERT_TRUE(mails_reach(server, 1));
    const std::string content = server.received()[0].content;
    EXPECT_NE(content.find("while the server is down"), std::string::npos);
    EXPECT_NE(content.find("one more"), std::string::npos);
}

// The records wait in the journal, not in the mailer: the next mailer, after a reload or
// in a new process, mails what the last one did not, and only that.
TEST_F(ErrorMail, WhatOneMailerLeftTheNextMailsAfterAReloadOrARestart) {
    test::ReservedPort reserved;
    const int port = reserved.port();
    {
        SmtpServer early(dir / "early", SmtpServer::Mode::Relay);
        ErrorMailer mailer(relay(early.port()), {}, feed(), {}, "acme", clock());
        log_error(mailer, "mailed before");
        ASSERT_TRUE(mails_reach(early, 1));
        // Waits until the mailer knows of its success; closed earlier, it might leave the record
        // undelivered and a later mailer would send it again.
        ASSERT_TRUE(test::wait_until([&] { return mailer.state().delivery_state == "sent"; }));
    }
    auto old_mailer = std::make_unique<ErrorMailer>(relay(port), std::vector<std::string>{}, feed(),
                                                    MailerCarry{}, "acme", clock());
    log_error(*old_mailer, "gathered before the reload");
    ASSERT_TRUE(test::wait_until(
        [&] { return old_mailer->state().delivery_state.starts_with("failed: "); }));
    // Closing comes before the next mailer is built, so the two never work on the journal at the
    // same time.
    MailerCarry carry = old_mailer->close_and_carry();
    old_mailer.reset();
    // The count is 1, not 2: this mailer began with an empty carry, and the error mailed before
    // was counted by its predecessor.
    EXPECT_EQ(carry.error_count, 1U);
    EXPECT_EQ(carry.last_error, "gathered before the reload");
    EXPECT_TRUE(carry.last_error_at.has_value());

    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay, std::move(reserved));
    {
        ErrorMailer mailer(relay(port), {}, feed(), std::move(carry), "acme", clock());
        EXPECT_EQ(mailer.state().last_error, "gathered before the reload");
        log_error(mailer, "after the reload");
        // The failed attempt set the next one an interval later, and a reload keeps it.
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_TRUE(server.received().empty()) << "within the interval of the failed attempt";
        log_error(mailer, "not mailed: the service stops first");
        // One error carried over plus the two logged here.
        EXPECT_EQ(mailer.state().error_count, 3U);
    }
    // A new process: its mailer starts without a count or an interval to wait for.
    ErrorMailer restarted(relay(port), {}, feed(), {}, "acme", clock());
    // The clock is not advanced: an empty carry sets no next attempt, so the three undelivered
    // records go at once.
    ASSERT_TRUE(mails_reach(server, 1));
    const std::string content = server.received()[0].content;
    EXPECT_NE(content.find("gathered before the reload"), std::string::npos);
    EXPECT_NE(content.find("after the reload"), std::string::npos);
    EXPECT_NE(content.find("not mailed: the service stops first"), std::string::npos);
    // The first mailer's success was stored with the journal, which is how a mailer without a
    // carry knows to skip this record.
    EXPECT_EQ(content.find("mailed before"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_EQ(server.received().size(), 1U);
}

// Without delivered positions (an upgrade from a version that kept them in memory), what
// the journal held when this process attached it counts as delivered.
TEST_F(ErrorMail, WithoutDeliveredPositionsTheRecordsOfEarlierProcessesCountAsDelivered) {
    // Written before the second journal object is built, so the sizes it takes at its start
    // already include this record.
    journal.emit(error("an earlier process's record"));
    const ErrorJournal started(dir.path(), "acme");
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    ErrorMailer mailer(relay(server.port()), {}, {started.folder(), started.sizes_at_start()}, {},
                       "acme", clock());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(server.received().empty());
    // Goes through the fixture's journal into the same folder, behind the starting sizes, and is
    // therefore mailed.
    log_error(mailer, "this process's record");
    ASSERT_TRUE(mails_reach(server, 1));
    EXPECT_EQ(server.received()[0].content.find("earlier process"), std::string::npos);
    EXPECT_NE(server.received()[0].content.find("this process's record"), std::string::npos);
}

TEST_F(ErrorMail, ADisabledMailerCountsAndRedactsButSendsNothing) {
    // The server runs although mailing is off, so that a mail sent by mistake would be seen.
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    auto smtp = relay(server.port());
    smtp["enabled"] = "false";
    ErrorMailer mailer(smtp, {"hunter2"}, feed(), {}, "acme", clock());
    // Handed to the mailer directly; the count of 1 below shows that a warning is not counted.
    mailer.emit({log::Level::Warning, std::chrono::system_clock::now(), "a warning"});
    log_error(mailer, "login hunter2 failed, Authorization: Bearer abc");

    const MailerState state = mailer.state();
    EXPECT_EQ(state.delivery_state, "disabled");
    EXPECT_EQ(state.error_count, 1U);
    // The listed secret and both words after the Authorization header are each replaced by a
    // marker of their own.
    EXPECT_EQ(state.last_error, "login [redacted] failed, Authorization: [redacted] [redacted]");
    EXPECT_TRUE(state.last_error_at.has_value());
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    EXPECT_TRUE(server.received().empty());
}

// A flood of errors never makes the logging thread wait, and none of them is lost: the
// mails carry at most 100 records each, oldest first, one interval apart.
TEST_F(ErrorMail, AFloodGoesOutInMailsOfAHundredWithoutLosingOne) {
    test::ReservedPort reserved;
    const int port = reserved.port();
    ErrorMailer mailer(relay(port), {}, feed(), {}, "acme", clock());
    for (int i = 0; i < 250; ++i) {
        // Zero padding gives the numbers one width, so a search for one record cannot match part
        // of another.
        log_error(mailer, fmt::format("error {:03}", i));
    }
    EXPECT_EQ(mailer.state().error_count, 250U);
    // Started only after the 250 records are in the journal. With a server from the beginning, the
    // first mail could leave with fewer than 100 records and shift the limits checked below.
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay, std::move(reserved));
    // The mailer sets its next attempt only after the server has the mail, so an interval
    // passes on every look until the next mail arrives.
    for (std::size_t mails = 1; mails <= 3; ++mails) {
        ASSERT_TRUE(test::wait_until([&] {
            advance(std::chrono::seconds(300));
            return server.received().size() >= mails;
        }));
    }
    // The 250 records split into 000 to 099, 100 to 199 and 200 to 249.
    const auto mails = server.received();
    EXPECT_NE(mails[0].content.find("| error 000\r\n"), std::string::npos);
    EXPECT_NE(mails[0].content.find("| error 099\r\n"), std::string::npos);
    EXPECT_EQ(mails[0].content.find("| error 100"), std::string::npos);
    EXPECT_NE(mails[1].content.find("| error 100\r\n"), std::string::npos);
    EXPECT_NE(mails[2].content.find("| error 249"), std::string::npos);
    EXPECT_EQ(mails[2].content.find("| error 199"), std::string::npos);
}

// The monitor service mails a journal's records under its claim; the mailer waits
// meanwhile and finds them delivered.
TEST_F(ErrorMail, WhileTheMonitorHoldsTheClaimTheMailerSendsNothing) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    // Taken before the mailer exists, so that the mailer finds the claim held from its first
    // attempt. An empty result would mean that the claim was not obtained.
    std::optional<JournalClaim> claim = JournalClaim::try_take(journal.folder());
    ASSERT_TRUE(claim.has_value());
    ErrorMailer mailer(relay(server.port()), {}, feed(), {}, "acme", clock());
    log_error(mailer, "mailed by the monitor");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_TRUE(server.received().empty());
    // Plays the monitor's part: it reads the journal from the start and stores the end positions
    // as delivered. This must happen before the claim is released, or the mailer could mail the
    // same record.
    claim->store(read_batch(claim->files(), {}).positions);
    claim.reset();
    log_error(mailer, "mailed by the client");
    // The clock is not advanced, so waiting for the claim must not have cost the mailer an
    // interval.
    ASSERT_TRUE(mails_reach(server, 1));
    EXPECT_EQ(server.received()[0].content.find("by the monitor"), std::string::npos);
    EXPECT_NE(server.received()[0].content.find("by the client"), std::string::npos);
}

// Damaged delivered positions stop the mail with a clear state, never the service; once
// they are removed, the records go.
TEST_F(ErrorMail, DamagedPositionsFailTheMailUntilTheyAreRemoved) {
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    // A JSON object cut off in the middle of a key, which the parser must reject.
    test::write_file(journal.folder() / DELIVERED_FILE, "{\"errors-");
    ErrorMailer mailer(relay(server.port()), {}, feed(), {}, "acme", clock());
    log_error(mailer, "waits for repaired positions");
    ASSERT_TRUE(test::wait_until([&] {
        return mailer.state().delivery_state == "failed: JSONDecodeError";
    })) << mailer.state().delivery_state;
    // With the file gone and no starting sizes in the feed, the journal is undelivered from its
    // beginning, so the waiting record is found.
    fs::remove(journal.folder() / DELIVERED_FILE);
    advance(std::chrono::seconds(300));
    ASSERT_TRUE(mails_reach(server, 1));
    EXPECT_NE(server.received()[0].content.find("waits for repaired positions"), std::string::npos);
}

TEST_F(ErrorMail, AMailUnderWayIsGivenUpOnCloseAndItsRecordsStayUndelivered) {
    const test::SilentServer silent;
    auto mailer = std::make_unique<ErrorMailer>(relay(silent.port()), std::vector<std::string>{},
                                                feed(), MailerCarry{}, "acme", clock());
    log_error(*mailer, "waiting for a server that never answers");
    // Gives the mailer time to begin the mail; closing earlier would not test a mail under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(mailer->state().delivery_state, "ready") << "the mail is still under way";

    // Runs on another thread so that the wait can be limited. The future's destructor still blocks
    // until the close returns, even if the check below fails.
    auto closed = std::async(std::launch::async, [&] { return mailer->close_and_carry(); });
    // Well before the transport's own 20-second time-out.
    ASSERT_EQ(closed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    const MailerCarry carry = closed.get();
    EXPECT_EQ(mailer->state().delivery_state, "ready") << "a given-up mail is no failure";
    // The first call makes the clock function and the second reads it. An attempt that was given
    // up must not start an interval, unlike a failed one.
    EXPECT_LE(carry.next_attempt, clock()()) << "the next mailer may try at once";
    SmtpServer server(dir / "smtp", SmtpServer::Mode::Relay);
    // Takes over the carry and mails without an advance, which shows both that the record stayed
    // undelivered and that no interval is pending.
    ErrorMailer next(relay(server.port()), {}, feed(), carry, "acme", clock());
    ASSERT_TRUE(mails_reach(server, 1));
    EXPECT_NE(server.received()[0].content.find("waiting for a server that never answers"),
              std::string::npos);
}

}  // namespace
}  // namespace tarvel::core
