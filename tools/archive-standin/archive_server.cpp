/*
 * Serves a scriptable imitation of an upload service over HTTPS on loopback. libmicrohttpd calls
 * access repeatedly for one request: first with the headers, where begin settles route, verdict
 * and token, then with pieces of the body for receive, and last for answer. An Exchange carries
 * the state between these calls until the request completes. Each connection has its own thread,
 * and all of them share one Impl with the fault plan, the sessions and the record. The constructor
 * applies the initial control request before it listens; the destructor ends running delays before
 * it stops the daemon.
 */
#include "archive_server.hpp"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string_view>

#include "common/error.hpp"
#include "common/log.hpp"
#include "fault_plan.hpp"
#include "platforms/base/time_zone.hpp"
#include "published_files.hpp"
#include "request_record.hpp"
#include "session_store.hpp"
#include "tls_material.hpp"
#include "upload_receiver.hpp"

namespace tarvel::standin {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// Used to build the confirmation link only. The routes below spell the same prefix out, so both
// must change together.
constexpr std::string_view BASE_PATH = "/uploadservicetest";
// Limits bodies kept in memory, 1,048,576 bytes each. Uploads pass through the post processor
// instead and are not counted.
constexpr std::size_t MAX_BODY_BYTES = 1 << 20;
// The parser's working buffer, not a limit on a file: larger parts reach on_post_data in pieces.
constexpr std::size_t POST_BUFFER_BYTES = 64 * 1024;

struct Route {
    const char* method;
    const char* path;
    Endpoint endpoint;
};

// Paths are compared whole and with case; begin looks through the entire table so that it can tell
// a wrong method from an unknown path.
constexpr Route ROUTES[] = {
    {"GET", "/uploadservicetest/api/auth/validate", Endpoint::VALIDATE},
    {"GET", "/uploadservicetest/api/configuration/profiles", Endpoint::PROFILES},
    {"POST", "/uploadservicetest/api/auth/initiate", Endpoint::INITIATE},
    {"GET", "/uploadservicetest/api/auth/token", Endpoint::TOKEN},
    {"POST", "/uploadservicetest/api/upload/multiple", Endpoint::UPLOAD},
    {"POST", "/uploadservicetest/api/sessions/deactivate", Endpoint::DEACTIVATE},
    {"GET", "/uploadservicetest/confirm", Endpoint::CONFIRM},
    {"GET", "/software/Tarvel_Upload_Folders.txt", Endpoint::FOLDERS},
    {"GET", "/software/Latest_Versions.txt", Endpoint::VERSIONS},
};
constexpr std::string_view CONTROL_PATH = "/control";

// The DEACTIVATE case in serve_endpoint reads the token without a check of its own and depends on
// being listed here.
bool needs_token(Endpoint endpoint) {
    return endpoint == Endpoint::VALIDATE || endpoint == Endpoint::PROFILES ||
           endpoint == Endpoint::UPLOAD || endpoint == Endpoint::DEACTIVATE;
}

struct Reply {
    int status = 200;
    // When empty, no Content-Type header is sent, as with the 204 answer.
    std::string content_type;
    std::string body;
};

Reply json_reply(int status, const json& body) {
    return Reply{status, "application/json", body.dump()};
}

Reply message_reply(int status, std::string_view message) {
    return json_reply(status, json{{"message", message}});
}

// A scripted body that is a text goes out as plain text, so tests can send bodies
// that are not JSON.
Reply scripted_reply(const Verdict& verdict) {
    if (verdict.body.is_string()) {
        return Reply{verdict.status, "text/plain; charset=utf-8", verdict.body.get<std::string>()};
    }
    return json_reply(verdict.status, verdict.body);
}

// One request from its headers to its answer; MHD keeps it between calls.
struct Exchange {
    std::string method;
    std::string path;
    // Stays unset for the control path, an unknown path and a wrong method.
    std::optional<Endpoint> endpoint;
    bool control = false;
    Verdict verdict;
    std::optional<Reply> early;  // decided from the headers; the body is then discarded
    std::string body;
    // Once set it stays set, so the answer is 413 even if a later, smaller piece would fit again.
    bool body_too_large = false;
    std::unique_ptr<UploadReceiver> upload;
    // Its callback argument is a bare pointer to upload, so the destructor's body destroys it
    // before the members go.
    MHD_PostProcessor* post = nullptr;

    ~Exchange() {
        if (post != nullptr) {
            MHD_destroy_post_processor(post);
        }
    }
};

// Readers see the old content or the new, never a half-written file, because the rename happens
// within one folder. The inner block closes the stream first.
void write_atomically(const fs::path& path, const std::string& content) {
    const fs::path temporary = path.string() + ".tmp";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << content;
        // Flushed by hand because the stream's destructor would hide a write error, and the rename
        // would then publish a cut file.
        if (!out.flush()) {
            throw OSError("Cannot write " + path.string());
        }
    }
    fs::rename(temporary, path);
}

bool is_loopback(const sockaddr* address) {
    if (address == nullptr) {
        return false;
    }
    if (address->sa_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
        // In host order the first octet is on top: 0x7F000001 shifted right by 24 is 0x7F, or 127.
        // The whole 127 block therefore counts as loopback.
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (address->sa_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

// MHD_YES asks for the next header. A name that is sent twice gives two entries.
MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
    static_cast<Headers*>(cls)->emplace_back(key, value != nullptr ? value : "");
    return MHD_YES;
}

// A missing argument and an empty one look the same to the callers, which then find no such
// activation.
std::string query_value(MHD_Connection* connection, const char* name) {
    const char* value = MHD_lookup_connection_value(connection, MHD_GET_ARGUMENT_KIND, name);
    return value != nullptr ? value : "";
}

std::optional<std::string> bearer_token(MHD_Connection* connection) {
    const char* value =
        MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_AUTHORIZATION);
    constexpr std::string_view SCHEME = "Bearer ";
    // The comparison ignores case and fails on a header shorter than the scheme, so the token is
    // read only after seven matching characters: "bearer abc" gives "abc".
    if (value == nullptr || strncasecmp(value, SCHEME.data(), SCHEME.size()) != 0) {
        return std::nullopt;
    }
    return std::string(value + SCHEME.size());
}

// Takes one text or an array of them, so "a" and ["a"] mean the same. The result is the caller's
// own vector, returned for use in a loop. Callers check first that the member exists, since at
// throws a JSON error and not a ValueError.
const std::vector<std::string>& string_list(const json& request, const char* name,
                                            std::vector<std::string>& out) {
    const json& value = request.at(name);
    const auto take = [&](const json& item) {
        if (!item.is_string() || item.get<std::string>().empty()) {
            throw ValueError(fmt::format("\"{}\" must hold non-empty texts", name));
        }
        out.push_back(item.get<std::string>());
    };
    if (value.is_array()) {
        for (const auto& item : value) {
            take(item);
        }
    } else {
        take(value);
    }
    return out;
}

}  // namespace

struct ArchiveServer::Impl {
    ServerOptions options;
    TlsMaterial tls;
    fs::path archive_dir;
    fs::path incoming_dir;
    fs::path mailbox_dir;
    // The connection threads call this, the sessions and the record without a lock held here, so
    // these have to cope with simultaneous calls themselves.
    FaultPlan faults;
    SessionStore sessions;
    RequestRecord record;
    std::mutex mutex;  // guards profile_timestamp
    json profile_timestamp = "2024-01-01T00:00:00Z";
    // Guards stopping, which wait checks and the destructor sets.
    std::mutex stop_mutex;
    std::condition_variable stop_signal;
    bool stopping = false;
    MHD_Daemon* daemon = nullptr;
    std::uint16_t port = 0;

    MHD_Result access(MHD_Connection* connection, const char* url, const char* method,
                      const char* upload_data, std::size_t* upload_data_size, void** context);
    void begin(MHD_Connection* connection, Exchange& exchange);
    void receive(Exchange& exchange, const char* data, std::size_t size);
    MHD_Result answer(MHD_Connection* connection, Exchange& exchange);
    Reply serve_endpoint(MHD_Connection* connection, Exchange& exchange);
    std::optional<Reply> check_token(MHD_Connection* connection);
    Reply initiate(const std::string& body);
    Reply token(const std::string& guid);
    Reply upload(Exchange& exchange);
    Reply published(const std::optional<fs::path>& file, const std::string& fallback);
    Reply control_reply(const std::string& body);
    // Applies a control request (main.cpp lists its members) and returns the record;
    // raises ValueError for a request of the wrong shape before anything changed.
    json control(const json& request);
    void wait(std::chrono::milliseconds delay);
    // The body goes out one byte per call, each after the verdict's trickle time.
    MHD_Response* trickled_response(std::string body, std::chrono::milliseconds pause);
    struct Trickle;
};

namespace {

MHD_Result on_access(void* cls, MHD_Connection* connection, const char* url, const char* method,
                     const char*, const char* upload_data, std::size_t* upload_data_size,
                     void** context) {
    // No exception may cross the C library; a request that fails here is closed.
    try {
        return static_cast<ArchiveServer::Impl*>(cls)->access(connection, url, method, upload_data,
                                                              upload_data_size, context);
    } catch (const std::exception& e) {
        log::error("{} {} failed: {}", method, url, error_kind(e));
        return MHD_NO;
    }
}

// Runs for completed and for aborted requests alike. The context is still null if begin threw, and
// deleting null does nothing.
void on_completed(void*, MHD_Connection*, void** context, MHD_RequestTerminationCode) {
    delete static_cast<Exchange*>(*context);
    *context = nullptr;
}

// Called once per piece: a large file arrives over several calls, with off as the piece's position
// in its part. MHD_NO makes MHD_post_process fail, which receive turns into a 400.
MHD_Result on_post_data(void* cls, MHD_ValueKind, const char* key, const char* filename,
                        const char* content_type, const char*, const char* data, std::uint64_t off,
                        std::size_t size) {
    try {
        static_cast<UploadReceiver*>(cls)->on_data(key, filename, content_type,
                                                   std::string_view(data, size), off);
        return MHD_YES;
    } catch (const std::exception& e) {
        log::error("Upload part failed: {}", error_kind(e));
        return MHD_NO;
    }
}

}  // namespace

MHD_Result ArchiveServer::Impl::access(MHD_Connection* connection, const char* url,
                                       const char* method, const char* upload_data,
                                       std::size_t* upload_data_size, void** context) {
    if (*context == nullptr) {
        // If begin throws, the unique_ptr frees the exchange. Only a finished one is released into
        // the context, where on_completed takes over.
        auto exchange = std::make_unique<Exchange>();
        exchange->method = method;
        exchange->path = url;
        begin(connection, *exchange);
        *context = exchange.release();
        return MHD_YES;
    }
    auto& exchange = *static_cast<Exchange*>(*context);
    if (*upload_data_size > 0) {
        // The size must be set to 0 afterwards; that tells MHD that the piece was used up,
        // otherwise it would offer the same bytes again.
        receive(exchange, upload_data, *upload_data_size);
        *upload_data_size = 0;
        return MHD_YES;
    }
    // No data on a later call means that the body is complete.
    return answer(connection, exchange);
}

// Everything that the headers decide: the record, the fault plan, the token, the route.
void ArchiveServer::Impl::begin(MHD_Connection* connection, Exchange& exchange) {
    // Separates 405 from 404: GET on the control path is known but matches no method, so it gets
    // 405.
    bool path_known = false;
    for (const Route& route : ROUTES) {
        if (exchange.path == route.path) {
            path_known = true;
            if (exchange.method == route.method) {
                exchange.endpoint = route.endpoint;
            }
        }
    }
    if (exchange.path == CONTROL_PATH) {
        exchange.control = exchange.method == "POST";
        path_known = true;
    }
    if (exchange.control) {
        const auto* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (info == nullptr || !is_loopback(info->client_addr)) {
            exchange.early = message_reply(403, "The control endpoint answers loopback only");
        }
        // Control requests leave before the record and the fault plan, so they are neither counted
        // nor delayed or dropped by the faults they set.
        return;
    }
    if (!exchange.endpoint) {
        exchange.early =
            path_known ? message_reply(405, "Method not allowed") : message_reply(404, "Not found");
        return;
    }
    Headers headers;
    MHD_get_connection_values(connection, MHD_HEADER_KIND, &collect_header, &headers);
    // Noted before the token check, so refused requests are in the record too.
    record.note(*exchange.endpoint, headers);
    // Asked once per request and kept in the exchange, as receive and answer must act on the same
    // verdict.
    exchange.verdict = faults.next(*exchange.endpoint, FaultPlan::Clock::now());
    // A dropped or scripted request skips the token check, so a scripted answer also reaches a
    // client without a valid token.
    if (exchange.verdict.action != Verdict::Action::SERVE) {
        return;
    }
    if (needs_token(*exchange.endpoint)) {
        exchange.early = check_token(connection);
    }
    // Set up only once the token has passed, so a refused upload gets no receiver.
    if (!exchange.early && exchange.endpoint == Endpoint::UPLOAD) {
        exchange.upload = std::make_unique<UploadReceiver>(archive_dir, incoming_dir);
        exchange.post = MHD_create_post_processor(connection, POST_BUFFER_BYTES, &on_post_data,
                                                  exchange.upload.get());
        // MHD gives null for a content type that it cannot parse as a form.
        if (exchange.post == nullptr) {
            exchange.early = message_reply(400, "Expected a multipart/form-data body");
        }
    }
}

void ArchiveServer::Impl::receive(Exchange& exchange, const char* data, std::size_t size) {
    // Waits for each piece, not once per request: a body in 10 pieces with a delay of 50 ms takes
    // about half a second longer.
    wait(exchange.verdict.receive_delay);
    // The bytes are still taken from the client, so it can finish sending and then read the
    // answer.
    if (exchange.early || exchange.verdict.action != Verdict::Action::SERVE) {
        return;
    }
    if (exchange.post != nullptr) {
        if (MHD_post_process(exchange.post, data, size) != MHD_YES) {
            // With early set, the check above drops the remaining pieces, and the broken parser is
            // not called again.
            exchange.early = message_reply(400, "The multipart body could not be parsed");
        }
        return;
    }
    // Tested before appending, so the stored body never exceeds the limit: 1,048,000 bytes held
    // and 1,000 more make 1,049,000, and the new piece is dropped.
    if (exchange.body.size() + size > MAX_BODY_BYTES) {
        exchange.body_too_large = true;
        return;
    }
    exchange.body.append(data, size);
}

MHD_Result ArchiveServer::Impl::answer(MHD_Connection* connection, Exchange& exchange) {
    wait(exchange.verdict.delay);
    if (exchange.verdict.action == Verdict::Action::DROP) {
        log::info("{} {} dropped", exchange.method, exchange.path);
        // MHD closes the connection without a response, which the client sees as a broken
        // connection.
        return MHD_NO;
    }
    Reply reply;
    try {
        // The order matters: a scripted answer wins over everything, then comes a refusal from the
        // headers, then the size, and only then does a handler run.
        if (exchange.verdict.action == Verdict::Action::ANSWER) {
            reply = scripted_reply(exchange.verdict);
        } else if (exchange.early) {
            reply = *exchange.early;
        } else if (exchange.body_too_large) {
            reply = message_reply(413, "Request body too large");
        } else if (exchange.control) {
            reply = control_reply(exchange.body);
        } else {
            reply = serve_endpoint(connection, exchange);
        }
    } catch (const std::exception& e) {
        log::error("{} {} failed: {}", exchange.method, exchange.path, error_kind(e));
        // Replaces the reply as a whole, so a failed handler still gives the client an answer
        // instead of a closed connection.
        reply = message_reply(500, "Internal standin error");
    }
    // The plain response copies the body because reply dies with this call while MHD sends later;
    // the trickled one takes the text over.
    MHD_Response* response =
        exchange.verdict.trickle.count() > 0
            ? trickled_response(std::move(reply.body), exchange.verdict.trickle)
            : MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                              MHD_RESPMEM_MUST_COPY);
    if (!reply.content_type.empty()) {
        MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    }
    // Logged before the answer leaves, so a client that got it also finds the line.
    log::info("{} {} {}", exchange.method, exchange.path, reply.status);
    const MHD_Result queued =
        MHD_queue_response(connection, static_cast<unsigned>(reply.status), response);
    // Gives up this function's reference only. A queued response lives on until MHD has sent it.
    MHD_destroy_response(response);
    return queued;
}

// No value means that the request may go on. An inactive session gets 403 with a code of its own,
// so clients can tell it from a token that is missing or unknown (401).
std::optional<Reply> ArchiveServer::Impl::check_token(MHD_Connection* connection) {
    const auto token = bearer_token(connection);
    if (!token) {
        return message_reply(401, "Missing bearer token");
    }
    switch (sessions.token_state(*token)) {
        case TokenState::ACTIVE:
            return std::nullopt;
        case TokenState::INACTIVE:
            return json_reply(403, json{{"error", "SESSION_INACTIVE"}});
        case TokenState::UNKNOWN:
            break;
    }
    return message_reply(401, "Invalid token");
}

Reply ArchiveServer::Impl::serve_endpoint(MHD_Connection* connection, Exchange& exchange) {
    // The endpoint is set here, since begin gives every other request an early reply or marks it
    // as control.
    switch (*exchange.endpoint) {
        case Endpoint::VALIDATE: {
            std::lock_guard lock(mutex);
            // A timestamp set to null goes out as a JSON null; the profiles below get an empty
            // text instead.
            return json_reply(200, json{{"profileTimeStamp", profile_timestamp}});
        }
        case Endpoint::PROFILES: {
            std::lock_guard lock(mutex);
            return Reply{
                200, "application/xml; charset=utf-8",
                profiles_xml(profile_timestamp.is_string() ? profile_timestamp.get<std::string>()
                                                           : "")};
        }
        case Endpoint::INITIATE:
            return initiate(exchange.body);
        case Endpoint::TOKEN:
            return token(query_value(connection, "guid"));
        case Endpoint::UPLOAD:
            return upload(exchange);
        case Endpoint::DEACTIVATE:
            // begin has already found a bearer token in these headers, so the optional holds a
            // value.
            sessions.deactivate(*bearer_token(connection));
            return Reply{204, "", ""};
        case Endpoint::CONFIRM:
            if (!sessions.confirm(query_value(connection, "guid"))) {
                return Reply{404, "text/plain; charset=utf-8", "Unknown activation\n"};
            }
            return Reply{200, "text/html; charset=utf-8",
                         "<html><body><p>Your Brovik sign-in is confirmed. You may close "
                         "this page.</p></body></html>\n"};
        case Endpoint::FOLDERS:
            return published(options.folders_file, default_folder_catalog());
        case Endpoint::VERSIONS:
            return published(options.versions_file, default_version_manifest());
    }
    return message_reply(404, "Not found");
}

Reply ArchiveServer::Impl::initiate(const std::string& body) {
    // With exceptions off, broken JSON gives a discarded value that is no object, and so a 400
    // instead of a 500.
    const json request = json::parse(body, nullptr, false);
    if (!request.is_object() || !request.contains("Email") || !request["Email"].is_string() ||
        request["Email"].get<std::string>().find('@') == std::string::npos) {
        return message_reply(400, "A valid Email is required");
    }
    const std::string email = request["Email"].get<std::string>();
    const std::string guid = sessions.initiate(email);
    const std::string link =
        fmt::format("https://127.0.0.1:{}{}/confirm?guid={}", port, BASE_PATH, guid);
    // This file takes the place of the mail. It is named after the guid in the answer, so a test
    // can find its link.
    write_atomically(mailbox_dir / (guid + ".txt"), link + "\n");
    log::info("Confirmation mail to {}: {}", email, link);
    return json_reply(200, json{{"activationGuid", guid}});
}

// Pending and unknown activations both give 400; only the message tells them apart.
Reply ArchiveServer::Impl::token(const std::string& guid) {
    const Activation activation = sessions.activation(guid);
    switch (activation.state) {
        case Activation::State::CONFIRMED:
            return json_reply(200, json{{"token", activation.token}});
        case Activation::State::PENDING:
            return message_reply(400, "Authentication not yet completed");
        case Activation::State::UNKNOWN:
            break;
    }
    return message_reply(400, "Unknown activation");
}

Reply ArchiveServer::Impl::upload(Exchange& exchange) {
    // The receiver exists here because begin made it for each upload that was neither refused nor
    // scripted. The callback lets the fault plan refuse single files by name.
    const auto files =
        exchange.upload->finish([this](const std::string& name) { return faults.refusal(name); });
    record.note_uploads(files);
    // Shortens the answer, not the upload: with three files and a limit of 2, all three are
    // recorded but only the first two get a result.
    const std::size_t limit = faults.answer_limit().value_or(files.size());
    json results = json::array();
    for (std::size_t i = 0; i < files.size() && i < limit; ++i) {
        results.push_back(json{{"success", files[i].success},
                               {"error", files[i].error ? json(*files[i].error) : json(nullptr)}});
    }
    return json_reply(200, results);
}

Reply ArchiveServer::Impl::published(const std::optional<fs::path>& file,
                                     const std::string& fallback) {
    return Reply{200, "text/plain; charset=utf-8", published_text(file, fallback)};
}

Reply ArchiveServer::Impl::control_reply(const std::string& body) {
    // An empty body counts as "{}", which changes nothing and just returns the state.
    const json request = json::parse(body.empty() ? "{}" : body, nullptr, false);
    if (!request.is_object()) {
        return message_reply(400, "The control request must be a JSON object");
    }
    try {
        return json_reply(200, control(request));
    } catch (const ValueError& e) {
        return message_reply(400, e.what());
    }
}

json ArchiveServer::Impl::control(const json& request) {
    static constexpr std::string_view MEMBERS[] = {
        "script",        "delay_ms",        "receive_delay_ms",
        "trickle_ms",    "min_interval_ms", "refuse",
        "answer_limit",  "add_tokens",      "deactivate_tokens",
        "confirm",       "auto_confirm",    "profile_timestamp",
        "reset_counters"};
    // Unknown names are refused so that a misspelt member does not pass as a request without
    // effect.
    for (const auto& [key, value] : request.items()) {
        if (std::find(std::begin(MEMBERS), std::end(MEMBERS), key) == std::end(MEMBERS)) {
            throw ValueError("Unknown control member: " + key);
        }
    }
    // The lists are only collected here and used after the checks, so a bad entry in a later list
    // leaves the sessions as they were.
    std::vector<std::string> add, deactivate, confirm;
    if (request.contains("add_tokens")) {
        string_list(request, "add_tokens", add);
    }
    if (request.contains("deactivate_tokens")) {
        string_list(request, "deactivate_tokens", deactivate);
    }
    if (request.contains("confirm")) {
        for (const auto& guid : string_list(request, "confirm", confirm)) {
            if (!sessions.knows(guid)) {
                throw ValueError("Unknown activation: " + guid);
            }
        }
    }
    if (request.contains("auto_confirm") && !request["auto_confirm"].is_boolean()) {
        throw ValueError("\"auto_confirm\" must be true or false");
    }
    if (request.contains("profile_timestamp") && !request["profile_timestamp"].is_string() &&
        !request["profile_timestamp"].is_null()) {
        throw ValueError("\"profile_timestamp\" must be a text or null");
    }
    faults.apply(request);  // the last check; it changes nothing when it refuses

    // Tokens are added before the deactivations, so one request can add a token and deactivate it
    // at once.
    for (const auto& token : add) {
        sessions.add_token(token);
    }
    for (const auto& token : deactivate) {
        sessions.deactivate(token);
    }
    for (const auto& guid : confirm) {
        sessions.confirm(guid);
    }
    if (request.contains("auto_confirm")) {
        sessions.set_auto_confirm(request["auto_confirm"].get<bool>());
    }
    if (request.contains("profile_timestamp")) {
        std::lock_guard lock(mutex);
        profile_timestamp = request["profile_timestamp"];
    }
    if (request.value("reset_counters", false)) {
        record.reset();
    }
    // Read after the changes, so the answer shows the new state and not the one before.
    json state = record.to_json();
    state["activations"] = sessions.activations();
    return state;
}

// Belongs to one response and is deleted by the response's free callback, also when the client
// leaves early.
struct ArchiveServer::Impl::Trickle {
    Impl* server;
    std::string body;
    std::chrono::milliseconds pause;
};

MHD_Response* ArchiveServer::Impl::trickled_response(std::string body,
                                                     std::chrono::milliseconds pause) {
    const std::uint64_t size = body.size();
    auto* trickle = new Trickle{this, std::move(body), pause};
    // The full size is announced, and a block size of 1 makes MHD ask for single bytes. A body of
    // 20 bytes with a pause of 100 ms takes about two seconds, as the first byte waits too.
    return MHD_create_response_from_callback(
        size, 1,
        [](void* cls, std::uint64_t position, char* buffer, std::size_t) -> ssize_t {
            auto& state = *static_cast<Trickle*>(cls);
            state.server->wait(state.pause);
            buffer[0] = state.body[position];
            return 1;
        },
        trickle, [](void* cls) { delete static_cast<Trickle*>(cls); });
}

// Delays end early when the server stops, so a stop never waits for a scripted delay.
void ArchiveServer::Impl::wait(std::chrono::milliseconds delay) {
    if (delay.count() == 0) {
        return;
    }
    std::unique_lock lock(stop_mutex);
    // The predicate covers a stop that came before the wait began, as well as wake-ups without a
    // cause.
    stop_signal.wait_for(lock, delay, [this] { return stopping; });
}

ArchiveServer::ArchiveServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
    Impl& impl = *impl_;
    impl.options = std::move(options);
    // Comes first, so a wrong initial request throws before any folder is made or port opened, and
    // the first client already meets the faults.
    impl.control(impl.options.initial_control);
    const fs::path& data = impl.options.data_dir;
    impl.archive_dir = data / "archive";
    impl.incoming_dir = data / "incoming";
    impl.mailbox_dir = data / "mailbox";
    for (const auto& dir : {impl.archive_dir, impl.incoming_dir, impl.mailbox_dir}) {
        fs::create_directories(dir);
    }
    // A certificate file needs its key file as well: the key's optional is read without a check.
    impl.tls = impl.options.cert_file
                   ? load_tls_material(*impl.options.cert_file, *impl.options.key_file)
                   : generate_tls_material();
    // Written before the daemon starts, so whoever can connect can also read the CA.
    write_atomically(data / "ca.pem", impl.tls.ca_pem);

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(impl.options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    impl.daemon =
        MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION |
                             MHD_USE_AUTO | MHD_USE_TLS | MHD_USE_ERROR_LOG,
                         0, nullptr, nullptr, &on_access, &impl, MHD_OPTION_SOCK_ADDR, &address,
                         MHD_OPTION_HTTPS_MEM_KEY, impl.tls.key_pem.c_str(),
                         MHD_OPTION_HTTPS_MEM_CERT, impl.tls.cert_pem.c_str(),
                         MHD_OPTION_NOTIFY_COMPLETED, &on_completed, nullptr, MHD_OPTION_END);
    if (impl.daemon == nullptr) {
        throw OSError(fmt::format("Cannot serve HTTPS on 127.0.0.1 port {}", impl.options.port));
    }
    // Asked from the daemon because a requested port of 0 lets the system choose one.
    impl.port = MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_BIND_PORT)->port;
}

ArchiveServer::~ArchiveServer() {
    {
        // Set under the lock so that no thread can check the flag, miss the notification and then
        // sleep its full delay. MHD_stop_daemon waits for the connection threads, so the wake-up
        // has to come before it.
        std::lock_guard lock(impl_->stop_mutex);
        impl_->stopping = true;
    }
    impl_->stop_signal.notify_all();
    MHD_stop_daemon(impl_->daemon);
}

std::uint16_t ArchiveServer::port() const {
    return impl_->port;
}

// Blocks until SIGTERM or SIGINT arrives; the server is then destroyed on return.
int serve(ServerOptions options) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    // Blocked before any thread starts, so only sigwait below sees them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    // A client that hangs up during an answer would otherwise end the process with SIGPIPE.
    signal(SIGPIPE, SIG_IGN);

    auto console = std::make_shared<log::StreamHandler>(std::cout, platform::to_local);
    log::logger().add_handler(console);
    log::logger().set_level(log::Level::Info);

    const ArchiveServer server(std::move(options));
    // Printed once the port is open and flushed by endl, so a parent process can wait for this
    // line and read the port from it.
    std::cout << "LISTENING " << server.port() << std::endl;
    int received = 0;
    sigwait(&stop_signals, &received);
    log::info("Stopping on signal {}", received);
    return 0;
}

}  // namespace tarvel::standin
