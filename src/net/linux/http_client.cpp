// The transport over libcurl.
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <new>
#include <system_error>

#include "common/text.hpp"
#include "net/form_encoding.hpp"

namespace tarvel::net {
namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;
using Mime = std::unique_ptr<curl_mime, decltype(&curl_mime_free)>;

// curl_global_init is not thread-safe in every libcurl release, so it runs once, under
// the guarantee of a function-local static.
void ensure_global_init() {
    // The result is kept, so after a failed start every later call throws the same error without
    // another try.
    static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) {
        throw RequestException(
            fmt::format("libcurl could not be initialised: {}", curl_easy_strerror(code)));
    }
}

// For the calls that build a multipart body, before any transfer runs. Lack of memory keeps its
// own type, so that it is not taken for a transport failure.
void check(CURLcode code) {
    if (code == CURLE_OUT_OF_MEMORY) {
        throw std::bad_alloc();
    }
    if (code != CURLE_OK) {
        throw RequestException(curl_easy_strerror(code));
    }
}

// Gives an empty handle for text that does not parse; only lack of memory throws. The text is
// copied because a string_view need not end in a zero byte, which libcurl expects.
UrlHandle parse_url(std::string_view url) {
    UrlHandle handle(curl_url(), &curl_url_cleanup);
    if (!handle) {
        throw std::bad_alloc();
    }
    const std::string text(url);
    if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        return UrlHandle(nullptr, &curl_url_cleanup);
    }
    return handle;
}

// A part the URL lacks, such as a port, gives nullopt. No flags are passed, so a default port is
// not filled in.
std::optional<std::string> url_part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (curl_url_get(handle, which, &value, 0) != CURLUE_OK) {
        return std::nullopt;
    }
    std::string result(value);
    curl_free(value);
    return result;
}

// One file part of one send: where the stream stands within the file.
struct FileReader {
    // Points into the caller's request, which must stay unchanged until the send ends.
    const FilePart* part = nullptr;
    std::uint64_t offset = 0;
    bool failed = false;
};

// The state of one send, shared with the libcurl callbacks.
struct Transfer {
    // The callbacks hold this object's address and libcurl points into its strings and lists, so
    // it must stay in place until the transfer is over.
    explicit Transfer(const Request& r) : request(r) {}

    const Request& request;
    Response response;
    // Counted apart from response.body, which stays empty when a sink takes the bytes.
    std::uint64_t received = 0;
    bool too_large = false;
    // An exception must not pass through libcurl's C code: on_body parks it here, on_progress in
    // callback_error, and raise_failure throws it again.
    std::exception_ptr sink_error;
    // When the whole request had gone out; the read time-out bounds the answer from then.
    std::optional<std::chrono::steady_clock::time_point> sent_at;
    // A body to send: the request has gone out only when libcurl has sent all of it.
    bool uploads = false;
    bool aborted = false;
    bool answer_too_slow = false;
    std::exception_ptr callback_error;
    std::string body_text;
    std::vector<std::unique_ptr<FileReader>> readers;
    HeaderList header_list{nullptr, &curl_slist_free_all};
    // Declared last and so destroyed first: the parts go before the readers they point to.
    Mime mime{nullptr, &curl_mime_free};
};

// Returning less than the length of a chunk makes libcurl stop with a general write error; the
// flag or exception stored first tells raise_failure the real reason.
size_t on_body(char* data, size_t size, size_t count, void* arg) {
    auto& transfer = *static_cast<Transfer*>(arg);
    const size_t length = size * count;
    const auto& cap = transfer.request.max_body_bytes;
    // Tested before the chunk is taken. With a cap of 10 and 8 bytes received, a chunk of 2
    // passes, while one of 3 ends the transfer and none of it reaches the body or the sink.
    if (cap && transfer.received + length > *cap) {
        transfer.too_large = true;
        return 0;
    }
    transfer.received += length;
    if (!transfer.request.sink) {
        transfer.response.body.append(data, length);
        return length;
    }
    try {
        transfer.request.sink(std::string_view(data, length));
    } catch (...) {
        transfer.sink_error = std::current_exception();
        return 0;
    }
    return length;
}

size_t on_header(char* data, size_t size, size_t count, void* arg) {
    auto& headers = static_cast<Transfer*>(arg)->response.headers;
    const size_t length = size * count;
    const std::string_view line(data, length);
    // An interim response (100 Continue) is followed by the real one.
    if (line.starts_with("HTTP/")) {
        headers.clear();
        return length;
    }
    const auto colon = line.find(':');
    // The blank line that closes the headers has no colon and is passed over here.
    if (colon == std::string_view::npos) {
        return length;
    }
    const std::string name(trimmed_view(line.substr(0, colon)));
    const std::string value(trimmed_view(line.substr(colon + 1)));
    // A repeated header is joined in order of arrival, whatever its letter case: values a and b
    // become "a, b".
    if (auto [it, inserted] = headers.try_emplace(name, value); !inserted) {
        it->second += ", " + value;
    }
    return length;
}

size_t read_file_part(char* buffer, size_t size, size_t count, void* arg) {
    auto& reader = *static_cast<FileReader*>(arg);
    // The announced size is the limit, so a file that has grown since it was opened sends no more
    // than that. With size 10 and offset 8, a 16-byte buffer asks for 2 bytes.
    const std::uint64_t wanted =
        std::min<std::uint64_t>(size * count, reader.part->size - reader.offset);
    if (wanted == 0) {
        return 0;
    }
    std::size_t got = 0;
    try {
        got = reader.part->read(reader.offset, buffer, static_cast<std::size_t>(wanted));
    } catch (...) {
        // The exception itself is dropped; raise_failure finds the flag and throws an OSError that
        // names the file.
        reader.failed = true;
        return CURL_READFUNC_ABORT;
    }
    // Nothing read before the announced size: an error, or the file shrank meanwhile.
    if (got == 0) {
        reader.failed = true;
        return CURL_READFUNC_ABORT;
    }
    // A short read is fine: libcurl asks again and goes on from the new offset.
    reader.offset += got;
    return got;
}

// A request without a body has gone out once the transfer runs; one with a body once
// libcurl has sent all of it.
int on_progress(void* arg, curl_off_t, curl_off_t, curl_off_t upload_total, curl_off_t uploaded) {
    // A return value other than 0 ends the transfer, and what was stored before it tells
    // raise_failure why.
    auto& transfer = *static_cast<Transfer*>(arg);
    const auto now = std::chrono::steady_clock::now();
    try {
        // upload_total is 0 while no upload size is known, so 0 of 0 must not pass for a finished
        // upload. sent_at is set before on_sent runs, which keeps that to a single call.
        if (!transfer.sent_at &&
            (!transfer.uploads || (upload_total > 0 && uploaded >= upload_total))) {
            transfer.sent_at = now;
            if (transfer.request.on_sent) {
                transfer.request.on_sent();
            }
        }
        // Asked after the update above, so the abort test learns that the request is out in the
        // same round that found it.
        if (transfer.request.abort && transfer.request.abort(transfer.sent_at.has_value())) {
            transfer.aborted = true;
            return 1;
        }
    } catch (...) {
        transfer.callback_error = std::current_exception();
        return 1;
    }
    // A rate limit alone lets an answer that trickles hold the transfer for ever.
    if (transfer.sent_at && transfer.request.read_timeout &&
        now - *transfer.sent_at > *transfer.request.read_timeout) {
        transfer.answer_too_slow = true;
        return 1;
    }
    return 0;
}

// libcurl rewinds a part when it must send the body again within one transfer, for
// example on a kept-alive connection that the server had closed.
int seek_file_part(void* arg, curl_off_t offset, int origin) {
    auto& reader = *static_cast<FileReader*>(arg);
    // Only positions counted from the start and within the part are accepted. An offset equal to
    // the size is valid: the next read then reports the end.
    if (origin != SEEK_SET || offset < 0 ||
        static_cast<std::uint64_t>(offset) > reader.part->size) {
        return CURL_SEEKFUNC_CANTSEEK;
    }
    reader.offset = static_cast<std::uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void add_file_part(Transfer& transfer, curl_mimepart* part, const FilePart& file) {
    // A part filled in by hand instead of by FilePart::open may have no read function.
    if (!file.read) {
        throw ValueError(fmt::format("File part {} has no open file", file.name));
    }
    // libcurl keeps a bare pointer to the reader, so each has its own heap block, which stays put
    // when the vector grows.
    auto reader = std::make_unique<FileReader>();
    reader->part = &file;
    check(curl_mime_name(part, file.name.c_str()));
    check(curl_mime_filename(part, file.filename.c_str()));
    check(curl_mime_type(part, file.content_type.c_str()));
    // The size given here is what read_file_part must deliver in full. No free callback is passed,
    // since the transfer owns the reader.
    check(curl_mime_data_cb(part, static_cast<curl_off_t>(file.size), &read_file_part,
                            &seek_file_part, nullptr, reader.get()));
    transfer.readers.push_back(std::move(reader));
}

void set_multipart(CURL* curl, Transfer& transfer, const MultipartBody& body) {
    transfer.mime.reset(curl_mime_init(curl));
    if (!transfer.mime) {
        throw std::bad_alloc();
    }
    for (const auto& item : body.parts) {
        curl_mimepart* part = curl_mime_addpart(transfer.mime.get());
        if (part == nullptr) {
            throw std::bad_alloc();
        }
        if (const auto* text = std::get_if<TextPart>(&item)) {
            check(curl_mime_name(part, text->name.c_str()));
            // The text is copied with its length, so a value may hold zero bytes.
            check(curl_mime_data(part, text->value.data(), text->value.size()));
        } else {
            add_file_part(transfer, part, std::get<FilePart>(item));
        }
    }
    curl_easy_setopt(curl, CURLOPT_MIMEPOST, transfer.mime.get());
}

void set_fields(CURL* curl, Transfer& transfer) {
    // With the size given, libcurl does not look for a closing zero byte. It does not copy the
    // fields either, so body_text must not change until the transfer ends.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(transfer.body_text.size()));
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, transfer.body_text.c_str());
}

void set_body(CURL* curl, Transfer& transfer) {
    // Setting fields or a multipart body also turns the request into a POST, so set_method has to
    // run afterwards to put the right verb in place. A request without a body sets nothing here.
    const Body& body = transfer.request.body;
    if (const auto* json = std::get_if<JsonBody>(&body)) {
        transfer.body_text = json->value.dump();
        set_fields(curl, transfer);
    } else if (const auto* form = std::get_if<FormBody>(&body)) {
        transfer.body_text = encode_fields(form->fields);
        set_fields(curl, transfer);
    } else if (const auto* multipart = std::get_if<MultipartBody>(&body)) {
        set_multipart(curl, transfer, *multipart);
    }
}

void set_method(CURL* curl, const std::string& method, bool has_body) {
    // Without this option libcurl would wait for a body that the answer to a HEAD never carries.
    if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST" && !has_body) {
        // An empty POST still announces its (zero) length.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    } else if (method == "GET" && !has_body) {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    // This replaces only the word on the request line. A PUT with JSON is still sent the way a
    // POST is, and a DELETE without a body the way a GET is. A POST, and a GET or HEAD without a
    // body, already have the right word.
    if (method != "POST" && (has_body || (method != "GET" && method != "HEAD"))) {
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
}

void append_header(HeaderList& list, const std::string& line) {
    // The call returns the head of the whole list, normally the one already owned. Ownership is
    // therefore released before the reset, which would otherwise free the list it is about to
    // hold. On failure the old list is untouched and still owned.
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    (void)list.release();
    list.reset(grown);
}

void set_headers(CURL* curl, Transfer& transfer, bool has_body) {
    // The caller's headers win: the defaults below are added only where the caller gave none, and
    // the map's lookup ignores letter case.
    const Headers& headers = transfer.request.headers;
    for (const auto& [name, value] : headers) {
        // "Name;" is libcurl's way of sending a header with an empty value.
        append_header(transfer.header_list, value.empty() ? name + ";" : name + ": " + value);
    }
    // libcurl would otherwise wait for "100 Continue" before sending a large body.
    if (!headers.contains("Expect")) {
        // A name with nothing after the colon removes the header libcurl would add by itself.
        append_header(transfer.header_list, "Expect:");
    }
    // Form and multipart bodies match neither branch: libcurl writes their type, which for
    // multipart must carry the boundary it chose.
    if (!headers.contains("Content-Type")) {
        if (std::holds_alternative<JsonBody>(transfer.request.body)) {
            append_header(transfer.header_list, "Content-Type: application/json");
        } else if (!has_body) {
            // Drops the form type that libcurl gives an empty POST.
            append_header(transfer.header_list, "Content-Type:");
        }
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, transfer.header_list.get());
}

void set_tls(CURL* curl, bool verify) {
    const long on = verify ? 1L : 0L;
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, on);
    // The host name check is switched on by 2, unlike the certificate check above.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    // An empty variable counts as unset. libcurl copies the path, so the environment's pointer
    // need not last.
    if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        curl_easy_setopt(curl, CURLOPT_CAINFO, file);
    }
    if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
        curl_easy_setopt(curl, CURLOPT_CAPATH, dir);
    }
}

void set_timeouts(CURL* curl, const Request& request) {
    if (request.connect_timeout) {
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(request.connect_timeout->count() * 1000));
    }
    // No byte in either direction for this long ends the transfer, which is what a
    // read time-out means while a body is sent as well as while one is awaited.
    if (request.read_timeout) {
        // This catches silence, while the limit in on_progress catches an answer that trickles.
        // With a read time-out of 30, less than one byte a second over 30 seconds ends the
        // transfer.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME,
                         static_cast<long>(request.read_timeout->count()));
    }
}

// A time-out with no request bytes sent happened while still connecting. Both kinds arrive as the
// same libcurl code, so this count tells them apart.
bool request_was_sent(CURL* curl) {
    long sent = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &sent);
    return sent > 0;
}

[[noreturn]] void throw_transport_error(CURL* curl, CURLcode code, const char* detail) {
    // The error buffer is more exact than the general text for the code, but libcurl may leave it
    // empty.
    const std::string message = *detail != '\0' ? detail : curl_easy_strerror(code);
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            throw InvalidURL(message);
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        // An answer cut off before its announced length counts as a broken connection, so the
        // caller never gets the part that came.
        case CURLE_PARTIAL_FILE:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
            throw ConnectionError(message);
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CLIENTCERT:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            throw SSLError(message);
        case CURLE_OPERATION_TIMEDOUT:
            if (request_was_sent(curl)) {
                throw ReadTimeout(message);
            }
            throw ConnectTimeout(message);
        case CURLE_OUT_OF_MEMORY:
            throw std::bad_alloc();
        // A code without a kind of its own still reaches callers that catch the base type.
        default:
            throw RequestException(message);
    }
}

// Throws on every path. Our own flags come first because a transfer stopped by a callback leaves
// only a general code; libcurl's code decides when none of them is set.
void raise_failure(CURL* curl, CURLcode code, const char* detail, const Transfer& transfer) {
    if (transfer.sink_error) {
        std::rethrow_exception(transfer.sink_error);
    }
    if (transfer.callback_error) {
        std::rethrow_exception(transfer.callback_error);
    }
    if (transfer.aborted) {
        throw Aborted("The request was given up");
    }
    if (transfer.answer_too_slow) {
        throw ReadTimeout(fmt::format("No complete answer within {} seconds",
                                      transfer.request.read_timeout->count()));
    }
    if (transfer.too_large) {
        throw ContentTooLarge(
            fmt::format("Response body exceeds {} bytes", *transfer.request.max_body_bytes));
    }
    for (const auto& reader : transfer.readers) {
        if (reader->failed) {
            throw OSError(fmt::format("Cannot read {} while sending it", reader->part->filename));
        }
    }
    throw_transport_error(curl, code, detail);
}

}  // namespace

FilePart FilePart::open(std::string name, const std::filesystem::path& path, std::string filename,
                        std::string content_type) {
    std::FILE* opened = std::fopen(path.c_str(), "rb");
    if (opened == nullptr) {
        // Saved at once, since later calls may overwrite errno.
        const int err = errno;
        throw OSError(
            fmt::format("Cannot open {}: {}", path.string(), std::generic_category().message(err)));
    }
    // Owned from here on, so the errors below close the file too. The read function holds a copy,
    // and the last copy of the part closes the file.
    const std::shared_ptr<std::FILE> file(opened, [](std::FILE* f) { std::fclose(f); });
    // libcurl asks for whole buffers: a stream buffer would only add a copy and a second
    // read per request.
    std::setvbuf(opened, nullptr, _IONBF, 0);
    // A failed seek and a failed ftell both give -1. The position is left at the end, which does
    // no harm because each read seeks first.
    const long size = std::fseek(opened, 0, SEEK_END) == 0 ? std::ftell(opened) : -1;
    if (size < 0) {
        throw OSError(fmt::format("Cannot read {}", filename));
    }
    // Copies of a part share one file and its position, so every call seeks to its own offset and
    // their sends must take turns.
    const auto read = [file](std::uint64_t offset, char* buffer, std::size_t count) {
        if (std::fseek(file.get(), static_cast<long>(offset), SEEK_SET) != 0) {
            throw OSError("Cannot seek in a file part");
        }
        const std::size_t got = std::fread(buffer, 1, count, file.get());
        // A short count is normal at the end of the file; only the error flag marks a failed read.
        if (std::ferror(file.get()) != 0) {
            throw OSError("Cannot read a file part");
        }
        return got;
    };
    return FilePart{std::move(name), std::move(filename), std::move(content_type),
                    static_cast<std::uint64_t>(size), read};
}

std::string safe_url(std::string_view url) {
    const UrlHandle handle = parse_url(url);
    if (handle) {
        const auto scheme = url_part(handle.get(), CURLUPART_SCHEME);
        const auto host = url_part(handle.get(), CURLUPART_HOST);
        // The result is built from the wanted parts alone, so user-info, query and fragment are
        // left out: after the scheme, u:p@host:8443/a?k=1 becomes host:8443/a.
        if (scheme && host) {
            const auto port = url_part(handle.get(), CURLUPART_PORT);
            return *scheme + "://" + *host + (port ? ":" + *port : "") +
                   url_part(handle.get(), CURLUPART_PATH).value_or("/");
        }
    }
    // Without a parse nobody can tell where user-info ends, so an "@" before the query withholds
    // the whole text.
    const std::string_view before_query = url.substr(0, url.find_first_of("?#"));
    if (before_query.find('@') != std::string_view::npos) {
        return "<invalid URL>";
    }
    return std::string(before_query);
}

struct HttpClient::Impl {
    Impl() {
        // Must come before the first handle is made.
        ensure_global_init();
        curl = curl_easy_init();
        if (curl == nullptr) {
            throw RequestException("libcurl could not create a handle");
        }
    }
    ~Impl() { curl_easy_cleanup(curl); }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    CURL* curl = nullptr;
    // libcurl writes here during a transfer. Impl lives on the heap, so the address holds even
    // when the client is moved.
    char error[CURL_ERROR_SIZE] = {};
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
// Defined here, where Impl is complete, because the unique_ptr needs the whole type to delete it.
HttpClient::~HttpClient() = default;
// A moved-from client has no Impl left and must not send until another client is assigned to it.
HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;

Response HttpClient::perform(const Request& request, const std::string& method) {
    CURL* curl = impl_->curl;
    // Clears the previous request's options but keeps its open connections.
    curl_easy_reset(curl);
    // throw_transport_error takes any text here as the reason for this failure, so the last one's
    // must go.
    impl_->error[0] = '\0';

    Transfer transfer(request);
    transfer.response.url = url_with_params(request.url, request.params);
    const bool has_body = !std::holds_alternative<std::monostate>(request.body);

    curl_easy_setopt(curl, CURLOPT_URL, transfer.response.url.c_str());
    // Another scheme fails as an unsupported protocol, which becomes InvalidURL.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which would disturb a program with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, impl_->error);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
    // Progress calls are off by default; without them on_sent, the abort test and the limit on the
    // answer's time would never run.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    set_body(curl, transfer);
    // Needs set_body to have run. A multipart body leaves body_text empty and so has its own test;
    // an empty form has nothing to upload, and waiting for its upload would leave sent_at unset.
    transfer.uploads =
        std::holds_alternative<MultipartBody>(request.body) || !transfer.body_text.empty();
    set_method(curl, method, has_body);
    set_headers(curl, transfer, has_body);
    set_tls(curl, request.verify);
    set_timeouts(curl, request);

    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
        raise_failure(curl, code, impl_->error, transfer);
    }
    // An HTTP error such as 404 is a success to libcurl and arrives here with its body.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &transfer.response.status);
    // The response is a member, not a local variable, so without the move a large body would be
    // copied.
    return std::move(transfer.response);
}

}  // namespace tarvel::net
