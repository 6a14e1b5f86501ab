#pragma once
// HTTP for every backend and download-host call, over libcurl on Linux and WinHTTP on
// Windows. Redirects are never followed (a 3xx comes back as the response), so a
// request cannot be steered to another host with its bearer token. Transport failures
// are typed errors whose kind names the callers put into their log lines and results.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"

namespace tarvel::net {

// No response came back. Every transport failure derives from it.
TARVEL_DEFINE_ERROR(RequestException, Error);
// Refused, reset or broken connections and host names that do not resolve.
TARVEL_DEFINE_ERROR(ConnectionError, RequestException);
// A failed TLS handshake or certificate check; a connection failure to the callers.
TARVEL_DEFINE_ERROR(SSLError, ConnectionError);
TARVEL_DEFINE_ERROR(Timeout, RequestException);
// The connection (TLS included) was not up within the connect time-out.
TARVEL_DEFINE_ERROR(ConnectTimeout, Timeout);
// Connected, but no byte moved in either direction for the read time-out, or the whole
// answer took longer than that after the request had gone out.
TARVEL_DEFINE_ERROR(ReadTimeout, Timeout);
// The request's abort test ended the transfer.
TARVEL_DEFINE_ERROR(Aborted, RequestException);
// A URL that does not parse, or whose scheme is not http or https.
TARVEL_DEFINE_ERROR(InvalidURL, RequestException);
// The response body grew beyond the request's byte cap; the transfer stopped there.
TARVEL_DEFINE_ERROR(ContentTooLarge, RequestException);
// A 4xx or 5xx status, raised only on request by Response::raise_for_status.
TARVEL_DEFINE_ERROR(HTTPError, RequestException);

struct CaseInsensitiveLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// Header names compare without letter case, as HTTP defines them.
using Headers = std::map<std::string, std::string, CaseInsensitiveLess>;
// Query parameters and form fields, URL-encoded and sent in this order.
using Fields = std::vector<std::pair<std::string, std::string>>;

struct JsonBody {
    nlohmann::ordered_json value;
};

struct FormBody {
    Fields fields;
};

struct TextPart {
    std::string name;
    std::string value;
};

// Reads up to count bytes of a file part's content from offset into buffer, fewer only
// where the content ends; throws when the read fails.
using ReadAt = std::function<std::size_t(std::uint64_t offset, char* buffer, std::size_t count)>;

// A file part of a multipart body: the size of its content and how to read it. The
// file is opened when the part is made and stays open for as long as a copy of the
// part lives; every send streams it from its start, so a request can be sent again
// without reopening anything.
struct FilePart {
    std::string name;
    std::string filename;
    std::string content_type = "application/octet-stream";
    std::uint64_t size = 0;
    ReadAt read;

    // Throws OSError when the file cannot be opened for reading.
    static FilePart open(std::string name, const std::filesystem::path& path, std::string filename,
                         std::string content_type = "application/octet-stream");
};

using MultipartPart = std::variant<TextPart, FilePart>;

struct MultipartBody {
    std::vector<MultipartPart> parts;
};

using Body = std::variant<std::monostate, JsonBody, FormBody, MultipartBody>;

// Receives a streamed response body piece by piece.
using BodySink = std::function<void(std::string_view chunk)>;

struct Request {
    std::string method = "GET";
    std::string url;
    Fields params;
    Headers headers;
    Body body;
    // Unset: the transport's own connect limit, and no read limit.
    std::optional<std::chrono::seconds> connect_timeout;
    std::optional<std::chrono::seconds> read_timeout;
    bool verify = true;
    // More body bytes than this stop the transfer with ContentTooLarge.
    std::optional<std::uint64_t> max_body_bytes;
    // When set, the body goes here instead of into Response::body.
    BodySink sink;
    // Called once, on the sending thread, when the whole request has gone out.
    std::function<void()> on_sent;
    // Asked on the sending thread at least once a second while the transfer runs, with
    // whether the whole request has gone out; true ends the transfer with Aborted.
    std::function<bool(bool sent)> abort;
};

struct Response {
    long status = 0;
    Headers headers;
    std::string body;
    // The URL requested, query included; use safe_url before logging it.
    std::string url;

    // Throws JSONDecodeError when the body is not JSON.
    nlohmann::ordered_json json() const;
    // Throws HTTPError for a status from 400 to 599.
    void raise_for_status() const;
};

// The upper-case form of a supported verb (GET, POST, PUT, PATCH, DELETE, HEAD,
// OPTIONS, in any letter case); none for anything else.
std::optional<std::string> canonical_method(std::string_view method);

// scheme://host[:port]/path: no user-info, query or fragment, which can carry
// credentials and activation identifiers. A URL that does not parse gives its
// text before any "?" or "#", or "<invalid URL>" when that text holds an "@".
std::string safe_url(std::string_view url);

// On Linux, honours SSL_CERT_FILE and SSL_CERT_DIR when set (read at every send), else
// OpenSSL's trust store; on Windows, trusts the system's certificate store. One
// transport handle per client, reused so that connections stay open between requests;
// a client is used by one thread at a time.
class HttpClient {
  public:
    HttpClient();
    ~HttpClient();
    HttpClient(HttpClient&& other) noexcept;
    HttpClient& operator=(HttpClient&& other) noexcept;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Returns the response whatever its status. Throws ValueError for an unsupported
    // method, a RequestException kind for a transport failure, and what a sink or a
    // file part's read throws.
    Response send(const Request& request);

  private:
    // The transport's part of send, for a method canonical_method accepted.
    Response perform(const Request& request, const std::string& method);

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvel::net
