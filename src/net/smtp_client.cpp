// The parts of the mail client that are the same on every system; the transport is
// net/linux (libcurl) or net/windows (Winsock and Schannel), chosen by the build.
#include "net/smtp_client.hpp"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <mutex>
#include <random>

namespace tarvel::net {
namespace {

std::string joined(const std::vector<std::string>& items) {
    std::string text;
    for (const std::string& item : items) {
        text += (text.empty() ? "" : ", ") + item;
    }
    return text;
}

// The RFC 5322 date in UTC, with English day and month names whatever the locale.
std::string date_header(std::chrono::system_clock::time_point now) {
    static constexpr std::array<const char*, 7> DAYS{"Sun", "Mon", "Tue", "Wed",
                                                     "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> MONTHS{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const auto seconds = std::chrono::floor<std::chrono::seconds>(now);
    const auto day = std::chrono::floor<std::chrono::days>(seconds);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{seconds - day};
    return fmt::format(
        "{}, {:02} {} {} {:02}:{:02}:{:02} +0000", DAYS[std::chrono::weekday{day}.c_encoding()],
        static_cast<unsigned>(date.day()), MONTHS[static_cast<unsigned>(date.month()) - 1],
        static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
        time.seconds().count());
}

// Unique without a registry: the time and 64 random bits, at the sender's domain.
std::string message_id(std::chrono::system_clock::time_point now, const std::string& sender) {
    static std::mutex guard;
    static std::mt19937_64 random{std::random_device{}()};
    std::uint64_t bits = 0;
    {
        std::lock_guard lock(guard);
        bits = random();
    }
    const std::size_t at = sender.rfind('@');
    const std::string domain = at == std::string::npos ? "localhost" : sender.substr(at + 1);
    const auto micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    return fmt::format("<{}.{:016x}@{}>", micros, bits, domain);
}

}  // namespace

// Auto-Submitted (RFC 3834) keeps out-of-office replies from answering.
std::string mail_text(const MailMessage& message) {
    std::string body;
    for (char c : message.body) {
        if (c == '\n') {
            body += "\r\n";
        } else if (c != '\r') {
            body += c;
        }
    }
    const auto now = std::chrono::system_clock::now();
    return fmt::format(
        "Date: {}\r\nMessage-ID: {}\r\nFrom: {}\r\nTo: {}\r\nSubject: {}\r\n"
        "Auto-Submitted: auto-generated\r\nMIME-Version: 1.0\r\n"
        "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n{}\r\n",
        date_header(now), message_id(now, message.sender), message.sender,
        joined(message.recipients), message.subject, body);
}

}  // namespace tarvel::net
