// The transport over WinHTTP, in its synchronous mode: one session per client, which
// keeps connections open between requests. Each wait on the network is bounded by the
// request's time-outs through WinHTTP's per-request options (WinHttpSetTimeouts does not
// fire against a silent server in every implementation); the abort test and the whole
// answer's time limit are checked between the pieces of a send and of a read.
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <windows.h>
// After windows.h, which it needs.
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <new>
#include <system_error>
#include <thread>

#include "common/path_text.hpp"
#include "common/text.hpp"
#include "net/form_encoding.hpp"
#include "net/windows/wide_text.hpp"

namespace tarvel::net {
namespace {

using Clock = std::chrono::steady_clock;

// What one write or read moves at most.
constexpr std::size_t PIECE = 256 * 1024;

struct HandleCloser {
    void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

std::string error_text(DWORD code) {
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
            FORMAT_MESSAGE_IGNORE_INSERTS,
        GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length != 0 && text != nullptr) {
        message = std::string(trimmed_view(narrow(std::wstring_view(text, length))));
    }
    LocalFree(text);
    if (message.empty()) {
        return fmt::format("WinHTTP error {}", code);
    }
    return fmt::format("{} (WinHTTP error {})", message, code);
}

// The parts of a URL that WinHTTP splits out; none for one that does not parse.
struct UrlParts {
    INTERNET_SCHEME scheme = INTERNET_SCHEME_HTTP;
    std::wstring scheme_name;
    std::wstring host;
    INTERNET_PORT port = 0;
    bool explicit_port = false;
    std::wstring path;
    std::wstring extra;
};

std::optional<UrlParts> crack_url(std::string_view url) {
    const std::wstring text = wide(url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.dwSchemeLength = static_cast<DWORD>(-1);
    parts.dwHostNameLength = static_cast<DWORD>(-1);
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    parts.dwExtraInfoLength = static_cast<DWORD>(-1);
    if (text.empty() ||
        !WinHttpCrackUrl(text.c_str(), static_cast<DWORD>(text.size()), 0, &parts) ||
        parts.dwHostNameLength == 0) {
        return std::nullopt;
    }
    UrlParts result;
    result.scheme = parts.nScheme;
    result.scheme_name.assign(parts.lpszScheme, parts.dwSchemeLength);
    result.host.assign(parts.lpszHostName, parts.dwHostNameLength);
    result.port = parts.nPort;
    // A port written in the URL stands after the host name.
    const std::wstring_view after_host(parts.lpszHostName + parts.dwHostNameLength);
    result.explicit_port = after_host.starts_with(L":");
    result.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
    result.extra.assign(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    return result;
}

// One piece of a multipart body: text of its own, or a stretch of a file part.
struct Piece {
    std::string text;
    const FilePart* file = nullptr;
};

// A body to stream: its pieces in order and their total size.
struct Upload {
    std::vector<Piece> pieces;
    std::uint64_t size = 0;
    std::string content_type;

    void add(std::string text) {
        size += text.size();
        pieces.push_back(Piece{std::move(text), nullptr});
    }
};

// Quotes and line breaks in a part's name or file name are escaped as libcurl does.
std::string disposition_value(std::string_view text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '"') {
            escaped += "%22";
        } else if (c == '\r') {
            escaped += "%0D";
        } else if (c == '\n') {
            escaped += "%0A";
        } else {
            escaped += c;
        }
    }
    return escaped;
}

std::string new_boundary() {
    static std::atomic<unsigned> counter{0};
    return fmt::format("------------------------{:08x}{:08x}{:08x}", GetCurrentProcessId(),
                       static_cast<unsigned>(GetTickCount64()), counter.fetch_add(1));
}

Upload multipart_upload(const MultipartBody& body) {
    const std::string boundary = new_boundary();
    Upload upload;
    upload.content_type = "multipart/form-data; boundary=" + boundary;
    for (const auto& item : body.parts) {
        if (const auto* text = std::get_if<TextPart>(&item)) {
            upload.add(
                fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n",
                            boundary, disposition_value(text->name), text->value));
            continue;
        }
        const auto& file = std::get<FilePart>(item);
        if (!file.read) {
            throw ValueError(fmt::format("File part {} has no open file", file.name));
        }
        upload.add(
            fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
                        "Content-Type: {}\r\n\r\n",
                        boundary, disposition_value(file.name), disposition_value(file.filename),
                        file.content_type));
        upload.pieces.push_back(Piece{{}, &file});
        upload.size += file.size;
        upload.add("\r\n");
    }
    upload.add(fmt::format("--{}--\r\n", boundary));
    return upload;
}

Upload make_upload(const Request& request) {
    Upload upload;
    if (const auto* json = std::get_if<JsonBody>(&request.body)) {
        upload.add(json->value.dump());
        upload.content_type = "application/json";
    } else if (const auto* form = std::get_if<FormBody>(&request.body)) {
        upload.add(encode_fields(form->fields));
        upload.content_type = "application/x-www-form-urlencoded";
    } else if (const auto* multipart = std::get_if<MultipartBody>(&request.body)) {
        upload = multipart_upload(*multipart);
    }
    return upload;
}

std::wstring header_block(const Request& request, const Upload& upload, bool has_body) {
    std::string block;
    for (const auto& [name, value] : request.headers) {
        block += name + ": " + value + "\r\n";
    }
    if (has_body && !upload.content_type.empty() && !request.headers.contains("Content-Type")) {
        block += "Content-Type: " + upload.content_type + "\r\n";
    }
    return wide(block);
}

bool is_ssl_error(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
            return true;
        default:
            return false;
    }
}

bool is_connection_error(DWORD code) {
    switch (code) {
        case ERROR_WINHTTP_CANNOT_CONNECT:
        case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        case ERROR_WINHTTP_CONNECTION_ERROR:
        case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
        case ERROR_WINHTTP_RESEND_REQUEST:
        case WSAECONNREFUSED:
        case WSAECONNRESET:
        case WSAECONNABORTED:
            return true;
        default:
            return false;
    }
}

// The state of one send.
struct Transfer {
    explicit Transfer(const Request& r) : request(r) {}

    const Request& request;
    Response response;
    std::optional<Clock::time_point> sent_at;
    bool announced = false;
};

// A failed WinHTTP call as the typed error; sent tells a read time-out from a connect one.
[[noreturn]] void throw_transport_error(DWORD code, bool sent) {
    const std::string message = error_text(code);
    // Wine's WinHTTP gives the socket's own code for a receive that timed out.
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT) {
        if (sent) {
            throw ReadTimeout(message);
        }
        throw ConnectTimeout(message);
    }
    if (code == ERROR_WINHTTP_INVALID_URL || code == ERROR_WINHTTP_UNRECOGNIZED_SCHEME) {
        throw InvalidURL(message);
    }
    if (code == ERROR_NOT_ENOUGH_MEMORY) {
        throw std::bad_alloc();
    }
    if (is_ssl_error(code)) {
        throw SSLError(message);
    }
    if (is_connection_error(code)) {
        throw ConnectionError(message);
    }
    throw RequestException(message);
}

void check(BOOL ok, const Transfer& transfer) {
    if (!ok) {
        throw_transport_error(GetLastError(), transfer.sent_at.has_value());
    }
}

void set_option(HINTERNET handle, DWORD option, DWORD value) {
    if (!WinHttpSetOption(handle, option, &value, sizeof value)) {
        throw RequestException(error_text(GetLastError()));
    }
}

DWORD milliseconds(std::chrono::seconds seconds) {
    return static_cast<DWORD>(std::min<std::int64_t>(seconds.count() * 1000, 0x7FFFFFFF));
}

void set_request_options(HINTERNET handle, const Request& request) {
    set_option(handle, WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER);
    if (request.connect_timeout) {
        set_option(handle, WINHTTP_OPTION_CONNECT_TIMEOUT, milliseconds(*request.connect_timeout));
    }
    // Unset, no wait on the network ends the transfer (0 is "no limit" to WinHTTP).
    const DWORD wait = request.read_timeout ? milliseconds(*request.read_timeout) : 0;
    set_option(handle, WINHTTP_OPTION_SEND_TIMEOUT, wait);
    set_option(handle, WINHTTP_OPTION_RECEIVE_TIMEOUT, wait);
    set_option(handle, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, wait);
    if (!request.verify) {
        // A connection whose certificate was never checked is not kept for a later
        // request, which may ask for the check (Wine shares kept connections between
        // sessions, so a session of their own would not do).
        set_option(handle, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_KEEP_ALIVE);
        set_option(handle, WINHTTP_OPTION_SECURITY_FLAGS,
                   SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                       SECURITY_FLAG_IGNORE_CERT_CN_INVALID |
                       SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE);
    }
}

// Asks the abort test and the whole answer's time limit between pieces of the transfer.
void check_progress(const Transfer& transfer) {
    const Request& request = transfer.request;
    if (request.abort && request.abort(transfer.sent_at.has_value())) {
        throw Aborted("The request was given up");
    }
    if (transfer.sent_at && request.read_timeout &&
        Clock::now() - *transfer.sent_at > *request.read_timeout) {
        throw ReadTimeout(
            fmt::format("No complete answer within {} seconds", request.read_timeout->count()));
    }
}

void mark_sent(Transfer& transfer) {
    transfer.sent_at = Clock::now();
    // A resent request is announced once.
    if (std::exchange(transfer.announced, true)) {
        return;
    }
    if (transfer.request.on_sent) {
        transfer.request.on_sent();
    }
}

void write_all(HINTERNET handle, const char* data, std::size_t size, Transfer& transfer) {
    while (size > 0) {
        check_progress(transfer);
        DWORD written = 0;
        const auto count = static_cast<DWORD>(std::min(size, PIECE));
        check(WinHttpWriteData(handle, data, count, &written), transfer);
        data += written;
        size -= written;
    }
}

void write_file(HINTERNET handle, const FilePart& file, Transfer& transfer,
                std::vector<char>& buffer) {
    std::uint64_t offset = 0;
    while (offset < file.size) {
        const auto wanted =
            static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, file.size - offset));
        std::size_t got = 0;
        try {
            got = file.read(offset, buffer.data(), wanted);
        } catch (const std::exception&) {
            got = 0;
        }
        // Nothing read before the announced size: an error, or the file shrank meanwhile.
        if (got == 0) {
            throw OSError(fmt::format("Cannot read {} while sending it", file.filename));
        }
        write_all(handle, buffer.data(), got, transfer);
        offset += got;
    }
}

// Sends the request line, the headers and the whole body, each file part from its start.
void send_request(HINTERNET handle, const std::wstring& headers, const Upload& upload,
                  Transfer& transfer) {
    if (upload.size > 0xFFFFFFFFull) {
        throw ValueError("A request body of 4 GiB or more cannot be sent");
    }
    check_progress(transfer);
    check(WinHttpSendRequest(handle,
                             headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                             static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0,
                             static_cast<DWORD>(upload.size), 0),
          transfer);
    std::vector<char> buffer;
    for (const Piece& piece : upload.pieces) {
        if (piece.file == nullptr) {
            write_all(handle, piece.text.data(), piece.text.size(), transfer);
            continue;
        }
        buffer.resize(PIECE);
        write_file(handle, *piece.file, transfer, buffer);
    }
    mark_sent(transfer);
}

// Whether a WinHTTP call succeeded and, when not, its error (GetLastError is per thread).
struct Outcome {
    bool ok = false;
    DWORD error = 0;
};

// Waits for the answer on a helper thread while this thread asks the abort test and the
// answer's time limit every 100 ms, which a synchronous wait cannot do: a stop while an
// answer is awaited ends the transfer at once. Ending it closes the request handle,
// which ends the wait on Windows; Wine goes on waiting until the answer or the receive
// time-out, so the helper is left to end on its own and touches nothing of the transfer.
Outcome receive_response(Handle& handle, const Transfer& transfer) {
    auto promise = std::make_shared<std::promise<Outcome>>();
    std::future<Outcome> pending = promise->get_future();
    std::thread([promise, request = handle.get()] {
        const bool ok = WinHttpReceiveResponse(request, nullptr) != FALSE;
        promise->set_value(Outcome{ok, ok ? 0 : GetLastError()});
    }).detach();
    try {
        while (pending.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
            check_progress(transfer);
        }
    } catch (...) {
        WinHttpCloseHandle(handle.release());
        throw;
    }
    return pending.get();
}

std::wstring query_text(HINTERNET handle, DWORD which) {
    DWORD size = 0;
    WinHttpQueryHeaders(handle, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER,
                        &size, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) {
        return {};
    }
    std::wstring text(size / sizeof(wchar_t), L'\0');
    if (!WinHttpQueryHeaders(handle, which, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                             WINHTTP_NO_HEADER_INDEX)) {
        return {};
    }
    text.resize(size / sizeof(wchar_t));
    return text;
}

// The final response's status and headers; a header sent twice is joined with ", ".
void read_head(HINTERNET handle, Transfer& transfer) {
    DWORD status = 0;
    DWORD size = sizeof status;
    check(
        WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                            WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX),
        transfer);
    transfer.response.status = static_cast<long>(status);
    const std::string raw = narrow(query_text(handle, WINHTTP_QUERY_RAW_HEADERS_CRLF));
    auto& headers = transfer.response.headers;
    std::string_view rest = raw;
    while (!rest.empty()) {
        const auto end = rest.find("\r\n");
        const std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
        const auto colon = line.find(':');
        if (line.starts_with("HTTP/") || colon == std::string_view::npos) {
            continue;
        }
        const std::string name(trimmed_view(line.substr(0, colon)));
        const std::string value(trimmed_view(line.substr(colon + 1)));
        if (auto [it, inserted] = headers.try_emplace(name, value); !inserted) {
            it->second += ", " + value;
        }
    }
}

void read_body(HINTERNET handle, Transfer& transfer) {
    const Request& request = transfer.request;
    std::vector<char> buffer(PIECE);
    std::uint64_t received = 0;
    for (;;) {
        check_progress(transfer);
        // Asked first, so that a read returns what has come instead of waiting to fill the
        // buffer, and the checks above run between pieces of an answer that trickles.
        DWORD available = 0;
        check(WinHttpQueryDataAvailable(handle, &available), transfer);
        check_progress(transfer);
        DWORD got = 0;
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(available, buffer.size()));
        if (wanted > 0) {
            check(WinHttpReadData(handle, buffer.data(), wanted, &got), transfer);
        }
        if (got == 0) {
            return;
        }
        if (request.max_body_bytes && received + got > *request.max_body_bytes) {
            throw ContentTooLarge(
                fmt::format("Response body exceeds {} bytes", *request.max_body_bytes));
        }
        received += got;
        const std::string_view chunk(buffer.data(), got);
        if (request.sink) {
            request.sink(chunk);
        } else {
            transfer.response.body.append(chunk);
        }
    }
}

}  // namespace

FilePart FilePart::open(std::string name, const std::filesystem::path& path, std::string filename,
                        std::string content_type) {
    // Others may read, write, rename or delete the file meanwhile, as on Linux.
    HANDLE opened = CreateFileW(path.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        throw OSError(fmt::format("Cannot open {}: {}", path_text(path),
                                  std::system_category().message(static_cast<int>(err))));
    }
    const std::shared_ptr<void> file(opened, [](HANDLE h) { CloseHandle(h); });
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(opened, &size)) {
        throw OSError(fmt::format("Cannot read {}", filename));
    }
    const auto read = [file](std::uint64_t offset, char* buffer, std::size_t count) {
        std::size_t total = 0;
        while (total < count) {
            OVERLAPPED at{};
            const std::uint64_t position = offset + total;
            at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
            at.OffsetHigh = static_cast<DWORD>(position >> 32);
            DWORD got = 0;
            const auto wanted = static_cast<DWORD>(std::min<std::size_t>(count - total, 1u << 30));
            if (!ReadFile(file.get(), buffer + total, wanted, &got, &at)) {
                if (GetLastError() == ERROR_HANDLE_EOF) {
                    break;
                }
                throw OSError("Cannot read a file part");
            }
            if (got == 0) {
                break;
            }
            total += got;
        }
        return total;
    };
    return FilePart{std::move(name), std::move(filename), std::move(content_type),
                    static_cast<std::uint64_t>(size.QuadPart), read};
}

std::string safe_url(std::string_view url) {
    if (const auto parts = crack_url(url)) {
        const std::string port = parts->explicit_port ? fmt::format(":{}", parts->port) : "";
        const std::string path = parts->path.empty() ? "/" : narrow(parts->path);
        return narrow(parts->scheme_name) + "://" + narrow(parts->host) + port + path;
    }
    const std::string_view before_query = url.substr(0, url.find_first_of("?#"));
    if (before_query.find('@') != std::string_view::npos) {
        return "<invalid URL>";
    }
    return std::string(before_query);
}

struct HttpClient::Impl {
    Impl()
        : session(WinHttpOpen(L"Brovik Tarvel Server", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                              WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0)) {
        if (!session) {
            throw RequestException(
                fmt::format("WinHTTP could not be opened: {}", error_text(GetLastError())));
        }
    }

    Handle session;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;
HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;

Response HttpClient::perform(const Request& request, const std::string& method) {
    Transfer transfer(request);
    transfer.response.url = url_with_params(request.url, request.params);
    const auto url = crack_url(transfer.response.url);
    if (!url || (url->scheme != INTERNET_SCHEME_HTTP && url->scheme != INTERNET_SCHEME_HTTPS)) {
        throw InvalidURL(
            fmt::format("Not an http or https URL: {}", safe_url(transfer.response.url)));
    }
    const Handle connection(WinHttpConnect(impl_->session.get(), url->host.c_str(), url->port, 0));
    check(connection != nullptr, transfer);
    const std::wstring target = url->path.empty() ? L"/" + url->extra : url->path + url->extra;
    Handle handle(
        WinHttpOpenRequest(connection.get(), wide(method).c_str(), target.c_str(), nullptr,
                           WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                           url->scheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
    check(handle != nullptr, transfer);
    set_request_options(handle.get(), request);

    const bool has_body = !std::holds_alternative<std::monostate>(request.body);
    const Upload upload = make_upload(request);
    const std::wstring headers = header_block(request, upload, has_body);
    // WinHTTP asks for the whole request again when a kept-alive connection had closed
    // under it; every send streams the body from its start.
    for (;;) {
        send_request(handle.get(), headers, upload, transfer);
        const Outcome answer = receive_response(handle, transfer);
        if (answer.ok) {
            break;
        }
        if (answer.error != ERROR_WINHTTP_RESEND_REQUEST) {
            throw_transport_error(answer.error, true);
        }
        transfer.sent_at.reset();
    }
    read_head(handle.get(), transfer);
    if (method != "HEAD") {
        read_body(handle.get(), transfer);
    }
    return std::move(transfer.response);
}

}  // namespace tarvel::net
