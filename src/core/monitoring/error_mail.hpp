#pragma once
// Every mail of the system (error reports, daily reports, update notices, the test
// mail), and the log handler that mails a client's error records from its journal on
// its own mailer thread, at most once per configured interval, without ever making the
// logging thread wait.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "core/monitoring/error_journal.hpp"
#include "core/monitoring/monitoring_settings.hpp"

namespace tarvel::core {

// Records per mail of a client's own mailer.
inline constexpr std::size_t ERROR_MAIL_RECORD_LIMIT = 100;

struct MailKind {
    bool test = false;
    bool update = false;
    bool report = false;
};

// Subject "Tarvel Server | <kind> | <host name>", body "Tarvel client: <client>", an
// empty line and the text, to the configured recipients; the password is revealed only
// for the login. Throws the transport's errors; a stop request ends it with
// SMTPCancelled.
void send_mail(const monitoring_settings::Section& smtp, const std::string& body,
               MailKind kind = {}, const std::optional<std::string>& client = std::nullopt,
               std::stop_token stop = {});

// What a mailer hands to the one that replaces it on a reload: its counters and when it
// allowed its next attempt, so that a reload never mails sooner than one interval after
// the last attempt. Undelivered records stay in the journal.
struct MailerCarry {
    std::uint64_t error_count = 0;
    std::string last_error;
    std::optional<std::int64_t> last_error_at;
    std::optional<std::int64_t> last_sent;
    std::chrono::steady_clock::time_point next_attempt{};
};

// The journal the mailer mails from: its error-events folder, and the positions that
// count as delivered while the journal has no delivered positions yet (the files'
// sizes when this process attached it: what earlier processes logged was theirs).
struct MailerJournal {
    std::filesystem::path folder;
    JournalPositions seed;
};

struct MailerState {
    std::string delivery_state;  // "disabled", "ready", "sent" or "failed: <kind>"
    std::uint64_t error_count = 0;
    std::string last_error;
    std::optional<std::int64_t> last_error_at;
    std::optional<std::int64_t> last_sent;
};

class ErrorMailer : public log::Handler {
  public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    // Starts the "error-mail" worker only when the section is enabled; it mails what the
    // journal holds beyond its delivered positions, at once for what earlier processes
    // left undelivered. clock defaults to the steady clock.
    ErrorMailer(
        monitoring_settings::Section smtp, std::vector<std::string> secrets, MailerJournal journal,
        MailerCarry carry = {}, std::optional<std::string> client = std::nullopt,
        SteadyClock clock = [] { return std::chrono::steady_clock::now(); });
    ~ErrorMailer() override;
    ErrorMailer(const ErrorMailer&) = delete;
    ErrorMailer& operator=(const ErrorMailer&) = delete;

    // Counts the record and wakes the worker; the journal, a handler before this one,
    // has the record on disk already.
    void emit(const log::Record& record) override;
    // Stops the worker and gives back the counters: a mail under way is given up within
    // about a second, and its records stay undelivered.
    MailerCarry close_and_carry();
    void close() override { close_and_carry(); }

    MailerState state() const;
    const monitoring_settings::Section& options() const { return smtp_; }

  private:
    void run(std::stop_token stop);
    bool wait_for_work(std::stop_token stop);
    void deliver(std::stop_token stop);
    void give_up_until_next_interval(std::string delivery_state);

    monitoring_settings::Section smtp_;
    std::vector<std::string> secrets_;
    MailerJournal journal_;
    std::optional<std::string> client_;
    SteadyClock clock_;
    bool enabled_;

    mutable std::mutex mutex_;
    std::condition_variable_any logged_;
    // Error records seen and the count when the journal was last found without
    // undelivered ones: the worker reads the journal only while they differ.
    std::uint64_t records_ = 1;
    std::uint64_t read_at_ = 0;
    MailerState state_;
    std::chrono::steady_clock::time_point next_attempt_{};
    std::jthread worker_;
};

}  // namespace tarvel::core
