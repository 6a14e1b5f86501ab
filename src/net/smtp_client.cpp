#include "net/smtp_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string_view>

namespace tarvel::net {
namespace {

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

struct Upload {
    std::string text;
    std::size_t sent = 0;
};

std::size_t read_upload(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* upload = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, upload->text.size() - upload->sent);
    std::memcpy(buffer, upload->text.data() + upload->sent, n);
    upload->sent += n;
    return n;
}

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

// RFC 5322 text with CRLF line ends; a line that starts with "." is left to libcurl,
// which doubles it on the wire. Auto-Submitted (RFC 3834) keeps out-of-office replies
// from answering.
std::string message_text(const MailMessage& message) {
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

[[noreturn]] void raise(CURLcode code, const char* detail) {
    const std::string text = *detail != '\0' ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_LOGIN_DENIED:
            throw SMTPAuthenticationError(text);
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
            throw ConnectionError(text);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_USE_SSL_FAILED:
            throw SSLError(text);
        case CURLE_OPERATION_TIMEDOUT:
            throw Timeout(text);
        case CURLE_OUT_OF_MEMORY:
            throw std::bad_alloc();
        case CURLE_ABORTED_BY_CALLBACK:
            throw SMTPCancelled(text);
        default:
            throw SMTPException(text);
    }
}

// libcurl asks this at least once a second, also while it waits for the server.
int stop_requested(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::stop_token*>(user)->stop_requested() ? 1 : 0;
}

void set_trust(CURL* curl) {
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
        curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    }
}

}  // namespace

void send_smtp(const SmtpServer& server, const MailMessage& message, std::stop_token stop) {
    static const CURLcode init = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (init != CURLE_OK) {
        throw RequestException(curl_easy_strerror(init));
    }
    Easy curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) {
        throw std::bad_alloc();
    }
    CURL* c = curl.get();
    const bool implicit_tls = server.security == SmtpSecurity::Tls;
    const std::string url =
        fmt::format("{}://{}:{}", implicit_tls ? "smtps" : "smtp", server.host, server.port);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    const long timeout_ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(server.timeout).count());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, timeout_ms);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeout_ms);
    if (server.security == SmtpSecurity::StartTls) {
        curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    }
    set_trust(c);
    if (stop.stop_possible()) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, stop_requested);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &stop);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    if (!server.username.empty()) {
        curl_easy_setopt(c, CURLOPT_USERNAME, server.username.c_str());
        curl_easy_setopt(c, CURLOPT_PASSWORD, server.password.c_str());
    }
    const std::string from = "<" + message.sender + ">";
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
    List recipients(nullptr, &curl_slist_free_all);
    for (const std::string& recipient : message.recipients) {
        curl_slist* grown = curl_slist_append(recipients.get(), ("<" + recipient + ">").c_str());
        if (grown == nullptr) {
            throw std::bad_alloc();
        }
        recipients.release();
        recipients.reset(grown);
    }
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, recipients.get());
    Upload upload{message_text(message)};
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    char detail[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, detail);
    if (const CURLcode code = curl_easy_perform(c); code != CURLE_OK) {
        raise(code, detail);
    }
}

}  // namespace tarvel::net
