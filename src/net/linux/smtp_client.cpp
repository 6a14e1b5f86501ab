// The mail transport over libcurl.
#include "net/smtp_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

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
    Upload upload{mail_text(message)};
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
