#pragma once
// Every mail of the system (error reports, daily reports, update notices, the test
// mail), and the log handler that mails a client's error records on its own mailer
// thread, at most once per configured interval, without ever making the logging thread
// wait.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "core/monitoring/monitoring_settings.hpp"

namespace tarvel::core {

inline constexpr std::size_t ERROR_MAIL_QUEUE_LIMIT = 100;
inline constexpr std::size_t ERROR_MAIL_BACKLOG_LIMIT = 100;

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

// What a mailer hands to the one that replaces it on a reload: its counters, the lines
// not yet delivered, and when it allowed its next attempt, so that a reload never mails
// sooner than one interval after the last attempt.
struct MailerCarry {
    std::uint64_t error_count = 0;
    std::string last_error;
    std::optional<std::int64_t> last_error_at;
    std::optional<std::int64_t> last_sent;
    std::deque<std::string> lines;
    std::chrono::steady_clock::time_point next_attempt{};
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
    using Sender = std::function<void(const std::string& body)>;

    // Starts the "error-mail" worker only when the section is enabled. clock and sender
    // default to the steady clock and send_mail with the section.
    ErrorMailer(
        monitoring_settings::Section smtp, std::vector<std::string> secrets, MailerCarry carry = {},
        std::optional<std::string> client = std::nullopt,
        SteadyClock clock = [] { return std::chrono::steady_clock::now(); });
    ~ErrorMailer() override;
    ErrorMailer(const ErrorMailer&) = delete;
    ErrorMailer& operator=(const ErrorMailer&) = delete;

    void emit(const log::Record& record) override;
    // Stops the worker and gives back what is undelivered: a mail under way is given up
    // within about a second and its lines are part of what comes back.
    MailerCarry close_and_carry();
    void close() override { close_and_carry(); }

    MailerState state() const;
    const monitoring_settings::Section& options() const { return smtp_; }

  private:
    void run(std::stop_token stop);
    bool take_line(std::stop_token stop);
    void deliver(std::stop_token stop);

    monitoring_settings::Section smtp_;
    std::vector<std::string> secrets_;
    std::optional<std::string> client_;
    SteadyClock clock_;
    bool enabled_;

    mutable std::mutex mutex_;
    std::condition_variable_any queued_;
    std::deque<std::string> queue_;
    std::deque<std::string> backlog_;
    MailerState state_;
    std::chrono::steady_clock::time_point next_attempt_{};
    std::jthread worker_;
};

}  // namespace tarvel::core
