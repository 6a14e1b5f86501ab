/*
 * Makes one HTTP request with libcurl and returns status, content type and body.
 */
#include "support/http_get.hpp"

#include <curl/curl.h>

#include <memory>

namespace tarvel::test {
namespace {

// Called once for each piece of the body. Returning fewer bytes than were given would make curl
// abort.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

}  // namespace

HttpAnswer http_get(const std::string& url, const HttpAsk& ask) {
    const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                                   &curl_easy_cleanup);
    // Without an accept value the list is null and curl sends its default header.
    const std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        ask.accept.empty() ? nullptr
                           : curl_slist_append(nullptr, ("Accept: " + ask.accept).c_str()),
        &curl_slist_free_all);
    HttpAnswer answer;
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, ask.method.c_str());
    // CURLOPT_CUSTOMREQUEST changes only the method's word; without this, curl would wait for a
    // body after HEAD.
    curl_easy_setopt(c, CURLOPT_NOBODY, ask.method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
    if (!ask.from_address.empty()) {
        // The "host!" prefix makes curl read the value as an address, not an interface name.
        curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + ask.from_address).c_str());
    }
    if (curl_easy_perform(c) != CURLE_OK) {
        return answer;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
    const char* type = nullptr;
    curl_easy_getinfo(c, CURLINFO_CONTENT_TYPE, &type);
    // Null without the header; the text belongs to the handle, so it is copied.
    answer.content_type = type == nullptr ? "" : type;
    return answer;
}

}  // namespace tarvel::test
