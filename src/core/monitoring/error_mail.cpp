/*
 * Builds and sends mail through SMTP, and runs the worker that mails logged errors in bundles.
 * emit() puts formatted lines into queue_ from the logging threads; the worker moves them into
 * backlog_ in take_line() and mails the whole backlog in deliver() once next_attempt_ is reached.
 * mutex_ guards both lists and the state, and is released while a mail is being sent.
 * close_and_carry() stops the worker first and then hands the undelivered lines, counters and next
 * attempt time to a successor.
 */
#include "core/monitoring/error_mail.hpp"

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/text.hpp"
#include "core/monitoring/redaction.hpp"
#include "core/runtime/protected_secret.hpp"
#include "net/smtp_client.hpp"
#include "platforms/base/local_time.hpp"
#include "platforms/base/machine.hpp"

namespace tarvel::core {
namespace {

using std::chrono::system_clock;

constexpr std::chrono::milliseconds QUEUE_WAIT{500};

std::string kind_name(MailKind kind) {
    // The first flag set wins, in the order test, report, update; a MailKind with no flag set is
    // an error report.
    if (kind.test) {
        return "SMTP test";
    }
    if (kind.report) {
        return "Daily report";
    }
    return kind.update ? "Update available" : "Error report";
}

net::SmtpSecurity security_of(const std::string& text) {
    if (text == "tls") {
        return net::SmtpSecurity::Tls;
    }
    // Any text other than "tls" and "relay" selects StartTls, so an unknown value never leads to
    // the relay mode.
    return text == "relay" ? net::SmtpSecurity::Relay : net::SmtpSecurity::StartTls;
}

std::vector<std::string> address_list(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        // Without a further comma the item runs to the end of the text, and the start then passes
        // the end and stops the loop. "a@x, ,b@x" gives two items, since blank ones are dropped.
        const std::size_t comma = std::min(text.find(',', start), text.size());
        if (std::string item = trimmed(text.substr(start, comma - start)); !item.empty()) {
            items.push_back(std::move(item));
        }
        start = comma + 1;
    }
    return items;
}

std::int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
        .count();
}

std::size_t parse_interval(const monitoring_settings::Section& smtp) {
    const auto found = smtp.find("interval_seconds");
    try {
        return found == smtp.end() ? 300 : std::stoul(found->second);
    } catch (const std::exception&) {
        return 300;
    }
}

}  // namespace

void send_mail(const monitoring_settings::Section& smtp, const std::string& body, MailKind kind,
               const std::optional<std::string>& client, std::stop_token stop) {
    net::SmtpServer server;
    server.host = trimmed(smtp.at("host"));
    server.port = std::stoi(smtp.at("port"));
    server.security = security_of(smtp.at("security"));
    server.username = trimmed(smtp.at("username"));
    // An empty user name leaves the password unset, and the stored secret is not revealed at all.
    if (!server.username.empty()) {
        server.password = reveal(smtp.at("password"));
    }
    net::MailMessage message;
    message.sender = trimmed(smtp.at("sender"));
    message.recipients = address_list(smtp.at("recipients"));
    message.subject =
        fmt::format("Tarvel Server | {} | {}", kind_name(kind), platform::host_name());
    message.body = fmt::format("Tarvel client: {}\n\n{}", client.value_or(""), body);
    net::send_smtp(server, message, std::move(stop));
}

ErrorMailer::ErrorMailer(monitoring_settings::Section smtp, std::vector<std::string> secrets,
                         MailerCarry carry, std::optional<std::string> client, SteadyClock clock)
    : smtp_(std::move(smtp)),
      secrets_(std::move(secrets)),
      client_(std::move(client)),
      clock_(std::move(clock)),
      enabled_(smtp_.contains("enabled") && smtp_.at("enabled") == "true"),
      backlog_(std::move(carry.lines)),
      next_attempt_(carry.next_attempt) {
    set_level(log::Level::Error);
    state_.delivery_state = enabled_ ? "ready" : "disabled";
    state_.error_count = carry.error_count;
    state_.last_error = std::move(carry.last_error);
    state_.last_error_at = carry.last_error_at;
    state_.last_sent = carry.last_sent;
    // The oldest lines go first: 130 carried lines lose the first 30.
    while (backlog_.size() > ERROR_MAIL_BACKLOG_LIMIT) {
        backlog_.pop_front();
    }
    // Started last, because run() uses the state and backlog set up above from its first turn.
    if (enabled_) {
        worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
}

ErrorMailer::~ErrorMailer() {
    close_and_carry();
}

void ErrorMailer::emit(const log::Record& record) {
    if (static_cast<int>(record.level) < static_cast<int>(log::Level::Error)) {
        return;
    }
    const std::string text = redact(record.message, secrets_);
    const std::string line =
        fmt::format("{} | {}", format_timestamp(platform::to_local(record.time)), text);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        ++state_.error_count;
        state_.last_error_at = unix_seconds();
        state_.last_error = text;
        // The counters above also count records that are not mailed. Here a full queue turns the
        // newest line away, whereas a full backlog drops its oldest.
        if (!enabled_ || queue_.size() >= ERROR_MAIL_QUEUE_LIMIT) {
            return;
        }
        // The worker is woken only when the line may go out at once; otherwise it
        // collects the line at its next half-second turn, so that a flood of errors while
        // mail must wait (or the server is down) never makes the logging thread wake it.
        wake = queue_.empty() && (backlog_.empty() || clock_() >= next_attempt_);
        queue_.push_back(line);
    }
    if (wake) {
        queued_.notify_one();
    }
}

MailerCarry ErrorMailer::close_and_carry() {
    // The join happens without mutex_, which the worker needs to finish its turn. A second call,
    // such as the destructor's after close(), finds no joinable worker and hands back no lines.
    if (worker_.joinable()) {
        worker_.request_stop();
        queued_.notify_all();
        // A mail under way notices the stop within about a second.
        worker_.join();
    }
    std::lock_guard lock(mutex_);
    MailerCarry carry{state_.error_count, state_.last_error,   state_.last_error_at,
                      state_.last_sent,   std::move(backlog_), next_attempt_};
    // The backlog is older than the queue, so appending keeps the lines in time order, and the
    // trimming below removes the oldest.
    for (std::string& line : queue_) {
        carry.lines.push_back(std::move(line));
    }
    queue_.clear();
    backlog_.clear();
    while (carry.lines.size() > ERROR_MAIL_BACKLOG_LIMIT) {
        carry.lines.pop_front();
    }
    return carry;
}

MailerState ErrorMailer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool ErrorMailer::take_line(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Returns early on a wake or a stop; otherwise the queue is looked at again when the wait
    // times out, which is how lines queued without a wake are found.
    queued_.wait_for(lock, stop, QUEUE_WAIT, [&] { return !queue_.empty(); });
    for (std::string& line : queue_) {
        backlog_.push_back(std::move(line));
    }
    queue_.clear();
    while (backlog_.size() > ERROR_MAIL_BACKLOG_LIMIT) {
        backlog_.pop_front();
    }
    // Lines in the backlog are not enough: until next_attempt_ is reached they just gather, and
    // run() goes round again.
    return !backlog_.empty() && clock_() >= next_attempt_;
}

void ErrorMailer::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (take_line(stop)) {
            deliver(stop);
        }
    }
}

void ErrorMailer::deliver(std::stop_token stop) {
    std::string body = "Client error log (maximum 100 recent errors).\n";
    {
        std::lock_guard lock(mutex_);
        for (std::string& line : queue_) {
            backlog_.push_back(std::move(line));
        }
        queue_.clear();
        while (backlog_.size() > ERROR_MAIL_BACKLOG_LIMIT) {
            backlog_.pop_front();
        }
        for (const std::string& line : backlog_) {
            body += "\n" + line;
        }
    }
    std::optional<std::string> failure;
    try {
        // Sent without the lock, so emit() can go on queueing during a slow mail. An empty kind
        // makes it an error report.
        send_mail(smtp_, body, {}, client_, stop);
    } catch (const net::SMTPCancelled&) {
        // Closed while sending: the lines go to the next mailer, which tries at once.
        return;
    } catch (const std::exception& e) {
        failure = error_kind(e);
    }
    {
        std::lock_guard lock(mutex_);
        // Counted from the end of the attempt, whether it succeeded or not: with 300 seconds, an
        // attempt ending at 1000 allows the next at 1300. A cancelled mail returns before this and
        // leaves the time as it was.
        next_attempt_ = clock_() + std::chrono::seconds(parse_interval(smtp_));
        if (failure) {
            // The lines stay in the backlog for the next attempt.
            state_.delivery_state = "failed: " + *failure;
        } else {
            state_.delivery_state = "sent";
            state_.last_sent = unix_seconds();
            // This removes just the lines that were mailed: errors logged during the sending are
            // in queue_, and only the worker moves lines from there while it runs.
            backlog_.clear();
        }
    }
    if (failure) {
        // Logged as a warning, which emit() ignores, so a failed mail does not produce another
        // line to mail. The lock is already released here.
        log::warning(
            "SMTP error report could not be delivered ({}); retrying after the configured "
            "interval.",
            *failure);
    }
}

}  // namespace tarvel::core
