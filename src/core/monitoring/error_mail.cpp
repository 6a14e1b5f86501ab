/*
 * Builds the system's mails and runs the worker thread that mails a client's error journal.
 * Logging an error only raises counters and may wake the worker; the mailed text comes from the
 * journal files, not from the logged record. The worker waits until records may be unread and the
 * next attempt is due, then takes the claim, reads a batch, mails it and stores the new positions,
 * in that order. One mutex guards the counters, the state and the next attempt time, and it is not
 * held while the journal is read or a mail is sent.
 */
#include "core/monitoring/error_mail.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/error.hpp"
#include "common/text.hpp"
#include "core/monitoring/journal_claim.hpp"
#include "core/monitoring/redaction.hpp"
#include "core/runtime/protected_secret.hpp"
#include "net/smtp_client.hpp"
#include "platforms/base/machine.hpp"

namespace tarvel::core {
namespace {

using std::chrono::system_clock;

// The worker looks for records this often even when nobody wakes it.
constexpr std::chrono::milliseconds TURN{500};

// With several flags set, the first of test, report and update decides; with none set the mail is
// an error report, which deliver() relies on when it passes an empty kind.
std::string kind_name(MailKind kind) {
    if (kind.test) {
        return "SMTP test";
    }
    if (kind.report) {
        return "Daily report";
    }
    return kind.update ? "Update available" : "Error report";
}

// Text other than "tls" and "relay" gives StartTls, so an unknown value does not select Relay.
net::SmtpSecurity security_of(const std::string& text) {
    if (text == "tls") {
        return net::SmtpSecurity::Tls;
    }
    return text == "relay" ? net::SmtpSecurity::Relay : net::SmtpSecurity::StartTls;
}

// Blank items are dropped and a last item needs no comma after it. For "a, ,b" the commas at 1 and
// 3 give "a" and a blank; the missing third comma is taken as the size, 5, which gives "b", and
// start becomes 6 and ends the loop.
std::vector<std::string> address_list(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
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

// A missing key, or text that std::stoul refuses such as "abc", gives 300 seconds. Parsing stops
// at the first character that is no digit, so "60s" counts as 60.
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
    // Without a username the stored password is neither looked up nor revealed.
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
                         MailerJournal journal, MailerCarry carry,
                         std::optional<std::string> client, SteadyClock clock)
    : smtp_(std::move(smtp)),
      secrets_(std::move(secrets)),
      journal_(std::move(journal)),
      client_(std::move(client)),
      clock_(std::move(clock)),
      enabled_(smtp_.contains("enabled") && smtp_.at("enabled") == "true"),
      next_attempt_(carry.next_attempt) {
    set_level(log::Level::Error);
    state_.delivery_state = enabled_ ? "ready" : "disabled";
    state_.error_count = carry.error_count;
    state_.last_error = std::move(carry.last_error);
    state_.last_error_at = carry.last_error_at;
    state_.last_sent = carry.last_sent;
    if (enabled_) {
        // Started last, once the carried state is in place, because run() may use the members at
        // once. A disabled mailer has no worker but still counts errors in emit().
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
    // Redacted before the lock is taken, so the mutex covers only short updates and the state
    // receives the redacted text.
    const std::string text = redact(record.message, secrets_);
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        ++state_.error_count;
        state_.last_error_at = unix_seconds();
        state_.last_error = text;
        ++records_;
        // Woken only when a mail may go out at once; otherwise the worker finds the
        // record at its next half-second turn, so that a flood of errors while mail must
        // wait never makes the logging thread wake it.
        wake = enabled_ && clock_() >= next_attempt_;
    }
    if (wake) {
        logged_.notify_one();
    }
}

// Can be called again, as by close() and then the destructor: after the first join the worker is
// no longer joinable and only the counters are read.
MailerCarry ErrorMailer::close_and_carry() {
    if (worker_.joinable()) {
        worker_.request_stop();
        logged_.notify_all();
        // A mail under way notices the stop within about a second.
        worker_.join();
    }
    // Locked only after the join, because the worker needs this mutex to finish its turn; joining
    // while holding it could block both threads for good.
    std::lock_guard lock(mutex_);
    return MailerCarry{state_.error_count, state_.last_error, state_.last_error_at,
                       state_.last_sent, next_attempt_};
}

MailerState ErrorMailer::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

bool ErrorMailer::wait_for_work(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Nobody notifies when next_attempt_ is reached, so the timeout is what makes the worker look
    // at the clock again. The clock runs under the mutex, so a supplied one must not call back
    // into the mailer.
    logged_.wait_for(lock, stop, TURN,
                     [&] { return records_ != read_at_ && clock_() >= next_attempt_; });
    return records_ != read_at_ && clock_() >= next_attempt_;
}

void ErrorMailer::run(std::stop_token stop) {
    while (!stop.stop_requested()) {
        if (wait_for_work(stop)) {
            deliver(stop);
        }
    }
}

// One mail of the oldest undelivered records, under the journal's claim; while the
// monitor service holds the claim it mails them itself, and the worker looks again at
// its next turn.
void ErrorMailer::deliver(std::stop_token stop) {
    std::uint64_t records = 0;
    {
        std::lock_guard lock(mutex_);
        // Noted before the journal is read, so that an error logged during the read is not missed:
        // with 5 noted and a sixth arriving meanwhile, read_at_ becomes 5 against 6 and the
        // journal is read again.
        records = records_;
    }
    // Declared at function level so that reading, sending and storing all happen under one claim.
    std::optional<JournalClaim> claim;
    JournalBatch batch;
    try {
        claim = JournalClaim::try_take(journal_.folder);
        if (!claim) {
            return;
        }
        batch =
            read_batch(claim->files(), claim->delivered(journal_.seed), ERROR_MAIL_RECORD_LIMIT);
    } catch (const std::exception& e) {
        // A journal that cannot be read now (its positions damaged, its folder closed)
        // is tried again one interval later; its records wait.
        give_up_until_next_interval("failed: " + error_kind(e));
        log::warning("The error journal cannot be read now ({}); its errors wait.", error_kind(e));
        return;
    }
    if (batch.records.empty()) {
        std::lock_guard lock(mutex_);
        // Only an empty batch marks the records as read. A backlog of 250 goes out as mails of
        // 100, 100 and 50, one interval apart, before a fourth read finds nothing.
        read_at_ = records;
        return;
    }
    std::string body = "Client error log (maximum 100 recent errors).\n";
    for (const auto& record : batch.records) {
        std::string time = record.value("time", "");
        std::replace(time.begin(), time.end(), 'T', ' ');
        body += fmt::format("\n{} | {}", time, record.value("message", ""));
    }
    std::optional<std::string> failure;
    try {
        send_mail(smtp_, body, {}, client_, stop);
        // Stored only after the send has returned, so a failed or cancelled mail leaves its
        // records undelivered.
        claim->store(batch.positions);
    } catch (const net::SMTPCancelled&) {
        // Closed while sending: the records stay for the next mailer, which tries at once.
        return;
    } catch (const std::exception& e) {
        failure = error_kind(e);
    }
    if (failure) {
        give_up_until_next_interval("failed: " + *failure);
    } else {
        std::lock_guard lock(mutex_);
        // The interval runs from the end of the send, after a success as after a failure.
        next_attempt_ = clock_() + std::chrono::seconds(parse_interval(smtp_));
        state_.delivery_state = "sent";
        state_.last_sent = unix_seconds();
    }
    if (failure) {
        // A warning stays below the level emit() counts; an error here would itself count as a new
        // record to mail.
        log::warning(
            "SMTP error report could not be delivered ({}); retrying after the configured "
            "interval.",
            *failure);
    }
}

void ErrorMailer::give_up_until_next_interval(std::string delivery_state) {
    std::lock_guard lock(mutex_);
    // read_at_ is left alone, so the worker reads the journal again once the interval is over.
    next_attempt_ = clock_() + std::chrono::seconds(parse_interval(smtp_));
    state_.delivery_state = std::move(delivery_state);
}

}  // namespace tarvel::core
