#include "core/upload/upload_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <system_error>
#include <thread>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/runtime/utils.hpp"
#include "core/upload/failure_reasons.hpp"
#include "core/upload/file_processor.hpp"
#include "core/upload/retry_marker.hpp"
#include "core/upload/staging_record.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view UPLOAD_PATH = "/api/upload/multiple";
// Counts the first send too. Network failures, retryable statuses and unreadable 200 answers of a
// batch share this one budget.
constexpr int MAX_ATTEMPTS = 3;
constexpr auto BATCH_CONNECT_TIMEOUT = 120s;
constexpr auto SINGLE_CONNECT_TIMEOUT = 30s;
constexpr auto VALIDATION_TIMEOUT = 30s;
constexpr std::string_view UNEXPECTED_ANSWER = "Unexpected answer from the archive server";

// Pieces "category=type" separated by commas; a later piece for a category wins.
std::map<std::string, std::string> parse_type_mapping(std::string_view value) {
    // Text without "=" is dropped, and only the first "=" splits a piece: "a=1,b,a=2=3" ends as a
    // single entry, a with the value "2=3".
    std::map<std::string, std::string> mapping;
    std::size_t start = 0;
    while (start < value.size()) {
        // Without a further comma find returns npos, which min turns into the end of the text. The
        // last piece is then handled like the others, and start moves past the end and stops the
        // loop.
        const auto comma = std::min(value.find(',', start), value.size());
        const std::string_view piece = value.substr(start, comma - start);
        if (const auto equals = piece.find('='); equals != std::string_view::npos) {
            mapping[trimmed(piece.substr(0, equals))] = trimmed(piece.substr(equals + 1));
        }
        start = comma + 1;
    }
    return mapping;
}

// Verification goes off only for a true value: a value that is not a truth value
// must neither stop the service nor switch the check off.
bool read_skip_ssl_verify(const ConfigFact& config) {
    try {
        return config.get_bool("SETTINGS", "skip_ssl_verify", false);
    } catch (const ValueError&) {
        log::warning(
            "skip_ssl_verify = {} is not a truth value; certificates stay verified. Set it to "
            "true or false in user.ini.",
            config.get("SETTINGS", "skip_ssl_verify"));
        return false;
    }
}

// A null pointer means that the caller offers no way to cancel, so the work runs to its end.
bool cancelled(const CancelEvent* cancel) {
    return cancel != nullptr && cancel->is_set();
}

std::uintmax_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A file that cannot be sized passes the size limit as 0 bytes. Its real error then shows when
    // it is opened for sending.
    return ec ? 0 : size;
}

// A companion left out of the upload, with the partner name that was looked for, so that the
// failure reason can quote it.
struct Orphan {
    fs::path path;
    std::string partner;
};

// A companion travels only with its partner; the partner may carry a retry marker.
std::vector<fs::path> without_orphans(const std::vector<fs::path>& files,
                                      std::vector<Orphan>& orphans) {
    // Most uploads hold no companion, and the look-up table costs more than this pass.
    if (std::none_of(files.begin(), files.end(), [](const fs::path& file) {
            return is_companion(path_text(file.filename()));
        })) {
        return files;
    }
    std::set<std::pair<fs::path, std::string>> present;
    for (const auto& file : files) {
        present.emplace(file.parent_path(),
                        lower_ascii(clean_retry_marker(path_text(file.filename()))));
    }
    std::vector<fs::path> kept;
    for (const auto& file : files) {
        const std::string name = path_text(file.filename());
        if (!is_companion(name)) {
            kept.push_back(file);
            continue;
        }
        const std::string cleaned = clean_retry_marker(name);
        const std::string partner = cleaned.substr(0, cleaned.size() - COMPANION_SUFFIX.size());
        // Staged alone because the archive accepted its document before.
        if (present.contains({file.parent_path(), lower_ascii(partner)}) ||
            staging_record_says(file, "document_accepted")) {
            kept.push_back(file);
            continue;
        }
        log::warning("Skipping orphan .dx_ file: {} (pair {} missing in {})", name, partner,
                     path_text(file.parent_path().filename()));
        orphans.push_back({file, partner});
    }
    return kept;
}

// The folders between the staging folder (in normal form) and the folder; the folder's
// name alone for the staging folder itself or a folder outside it.
std::vector<std::string> folder_parts(const fs::path& folder, const fs::path& staging) {
    const fs::path relative = folder.lexically_normal().lexically_relative(staging);
    if (relative.empty() || relative == "." || *relative.begin() == "..") {
        return {path_text(folder.filename())};
    }
    std::vector<std::string> parts;
    for (const auto& part : relative) {
        parts.push_back(path_text(part));
    }
    return parts;
}

// Shared by sort_key and describe, so that a folder's key with a name appended equals the key of
// the whole path. A change to the form of a part belongs here, or the two would drift apart.
void append_sort_part(std::string& key, std::string_view part) {
    key += lower_ascii(part);
    key += '\0';
}

// Folder by folder, without letter case, so that a companion follows its partner. Each
// part ends in a NUL, which no name holds and every other byte sorts after, so the text
// orders as the list of its parts would.
std::string sort_key(const fs::path& path) {
    std::string key;
    for (const auto& part : path) {
        append_sort_part(key, path_text(part));
    }
    return key;
}

// Failure to open a folder is no error at this point: the callers fall back to the full path of
// each file.
std::optional<platform::OpenFolder> open_or_none(const fs::path& folder) {
    try {
        return platform::OpenFolder::open(folder);
    } catch (const OSError&) {
        return std::nullopt;
    }
}

// The size as the upload will send it: a name that is no regular file (a link) is sized
// by what it leads to, and a file that cannot be looked at counts as empty.
std::uintmax_t staged_size(const std::optional<platform::OpenFolder>& folder,
                           const std::string& name, const fs::path& path) {
    if (folder) {
        try {
            if (const auto status = folder->status(name); status && status->regular) {
                return status->size;
            }
        } catch (const OSError&) {
        }
    }
    return size_or_zero(path);
}

// The folder of the last file opened, held open for the files after it in the same folder.
struct HeldFolder {
    fs::path path;
    std::optional<platform::OpenFolder> folder;
};

// Opened from its folder without following a link; by its path where the folder cannot
// be opened, so that the error names the file as for any other failure.
platform::ReadOnlyFile open_staged(const fs::path& path, HeldFolder& held) {
    fs::path parent = path.parent_path();
    if (parent.native() != held.path.native() || !held.folder) {
        held.folder = open_or_none(parent);
        held.path = std::move(parent);
    }
    return held.folder ? held.folder->open_for_reading(path_text(path.filename()))
                       : platform::ReadOnlyFile::open(path);
}

net::FilePart file_part(std::string name, platform::ReadOnlyFile file, std::string filename) {
    // The read function shares ownership of the open file, so the file stays open as long as the
    // part or a copy of it lives. Reads name their offset, which lets a retry send the same part
    // from the start again. The size comes from the opened file, not from the one used to form the
    // batches.
    const auto shared = std::make_shared<const platform::ReadOnlyFile>(std::move(file));
    return net::FilePart{.name = std::move(name),
                         .filename = std::move(filename),
                         .size = shared->size(),
                         .read = [shared](std::uint64_t offset, char* buffer, std::size_t count) {
                             return shared->read_at(offset, buffer, count);
                         }};
}

// The file's verdict from its answer entry: none when accepted, else the reason.
std::optional<std::string> entry_verdict(const json& entry) {
    // Only the boolean true accepts a file: "true" as text, 1, a missing field or an entry that is
    // no object all reject it. An error is quoted only when it is non-empty text, so success false
    // with an empty error gives the general reason below.
    if (entry.is_object()) {
        const auto success = entry.find("success");
        if (success != entry.end() && success->is_boolean() && success->get<bool>()) {
            return std::nullopt;
        }
        const auto error = entry.find("error");
        if (error != entry.end() && error->is_string() &&
            !error->get_ref<const std::string&>().empty()) {
            return error->get<std::string>();
        }
    }
    return "Server rejected file";
}

}  // namespace

// Matches results to files by position: entry i speaks for the file sent as Files[i], and surplus
// entries are ignored. No value at all means that the body is not a JSON array, which
// classify_answer treats as worth a retry. For three files and two entries, one accepted and one
// with error "x", the verdicts are none, "x" and the reason for a missing answer.
std::optional<std::vector<std::optional<std::string>>> read_batch_answer(
    const net::Response& response, int number, std::size_t files) {
    json answer;
    try {
        answer = response.json();
    } catch (const JSONDecodeError& e) {
        log::warning("Batch {} 200 OK but response is not JSON", number);
        log::debug("JSON parse for batch failed: {}", e.what());
        return std::nullopt;
    }
    if (!answer.is_array()) {
        log::warning("Batch {} 200 OK but response not a list", number);
        return std::nullopt;
    }
    // A short list is still used and not retried, because another attempt would send again the
    // files it reports as accepted.
    if (answer.size() < files) {
        log::warning("Batch {} response contains fewer results than files sent ({}/{})", number,
                     answer.size(), files);
    }
    std::vector<std::optional<std::string>> verdicts;
    for (std::size_t i = 0; i < files; ++i) {
        verdicts.push_back(i < answer.size() ? entry_verdict(answer[i])
                                             : "Server response missing for this file");
    }
    log::info("Batch {} processed: {} individual results", number, answer.size());
    return verdicts;
}

// What describe works out about a file before anything is sent. The path keeps the name on disk,
// which may carry a retry marker, while sent_name is the name the server gets. The size serves
// only to form batches.
struct UploadManager::StagedFile {
    fs::path path;
    std::string sent_name;
    std::string folder;
    std::string type;
    bool companion = false;
    std::uintmax_t size = 0;
    std::string sort_key;
};

// Files that go out in one request. Companions add to bytes but not to documents, and bytes covers
// file contents only, not the text around them in the request.
struct UploadManager::Batch {
    std::vector<StagedFile> files;
    int documents = 0;
    std::uintmax_t bytes = 0;
};

// stop: the call ends, and every file of the later batches fails with later_reason.
struct UploadManager::BatchOutcome {
    bool stop = false;
    std::string later_reason;
};

// A batch's multipart body and the files in it, in the order of their parts.
struct UploadManager::Assembly {
    // sent[i] is the file whose parts are numbered i. The pointers lead into the batch's own list,
    // so the batch must outlive this and its list must not change meanwhile.
    net::MultipartBody body;
    std::vector<const StagedFile*> sent;
};

// One attempt's answer: the HTTP status and, for a 200, one verdict per file sent; or
// the network failure that kept any answer from coming.
struct UploadManager::Answer {
    // Stays 0 when no answer came, so network_error has to be looked at before the status.
    long status = 0;
    // None for a 200 whose body is not the backend's list of results.
    std::optional<std::vector<std::optional<std::string>>> verdicts;
    std::optional<std::string> network_error;
};

// What the batch does after an answer: try again, or end with every file sent failing
// for one reason (none: each file's verdict from a 200 answer stands).
struct UploadManager::Decision {
    // When this is set, send_batch looks at neither of the other two fields.
    bool retry = false;
    std::optional<std::string> failure;
    BatchOutcome outcome;
};

UploadManager::UploadManager(ConfigFact& config, PauseFunction pause,
                             std::chrono::seconds stop_answer_wait)
    : config_(config),
      pause_(std::move(pause)),
      stop_answer_wait_(stop_answer_wait),
      upload_url_(config.get("SETTINGS", "upload_url", "")),
      upload_timeout_(config.get_int("SETTINGS", "upload_timeout", 1800)),
      batch_size_(config.get_int("AUTH", "batch_size", 20)),
      skip_ssl_verify_(read_skip_ssl_verify(config)),
      type_default_(config.get("SETTINGS", "type_default", DEFAULT_CATEGORY)),
      type_mapping_(parse_type_mapping(config.get("DIRECTORIES", "type_mapping", ""))) {
    log::info("Upload Manager initialized - URL: {}", net::safe_url(upload_url_));
}

// Blocks the calling thread. A cancel request that arrives meanwhile is noticed only when the next
// attempt starts.
void UploadManager::default_pause(std::chrono::seconds duration) {
    std::this_thread::sleep_for(duration);
}

BatchUploadResult UploadManager::upload_files_batch(
    const std::vector<fs::path>& files, const ProgressCallback& progress,
    std::optional<std::chrono::seconds> read_timeout, const CancelEvent* cancel,
    const BatchEvents& events) {
    BatchUploadResult result;
    if (files.empty()) {
        return result;
    }
    std::vector<Orphan> orphans;
    std::vector<StagedFile> staged = describe(without_orphans(files, orphans));
    for (const auto& orphan : orphans) {
        result.failed.emplace_back(
            orphan.path, fmt::format("{}: pair {} missing in same folder", ORPHAN_COMPANION_REASON,
                                     orphan.partner));
    }
    std::stable_sort(staged.begin(), staged.end(), [](const StagedFile& a, const StagedFile& b) {
        return a.sort_key < b.sort_key;
    });
    if (staged.empty()) {
        return result;
    }
    if (config_.get("AUTH", "oauth_token", "").empty()) {
        log::error("No OAuth token configured for batch upload");
        for (const auto& file : staged) {
            result.failed.emplace_back(file.path, "No OAuth token");
        }
        return result;
    }
    const net::Headers headers = Utils::get_common_headers(&config_);
    const auto timeout = read_timeout.value_or(std::chrono::seconds(upload_timeout_));

    const std::vector<Batch> batches = make_batches(staged, result);
    const auto fail_from = [&](std::size_t first, const std::string& reason) {
        for (std::size_t i = first; i < batches.size(); ++i) {
            for (const auto& file : batches[i].files) {
                result.failed.emplace_back(file.path, reason);
            }
        }
    };
    const int total = static_cast<int>(batches.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
        const int number = static_cast<int>(i) + 1;
        if (cancelled(cancel)) {
            log::warning("Upload cancelled - skipping remaining {} batches", batches.size() - i);
            fail_from(i, std::string(UPLOAD_CANCELLED));
            break;
        }
        if (progress) {
            progress(fmt::format("Uploading batch {}/{} ({} documents)", number, total,
                                 batches[i].documents),
                     number, total);
        }
        const std::size_t accepted_before = result.accepted.size();
        const BatchOutcome outcome =
            send_batch(batches[i], number, headers, timeout, cancel, events, result);
        if (events.accepted && result.accepted.size() > accepted_before) {
            events.accepted(std::vector<fs::path>(result.accepted.begin() + accepted_before,
                                                  result.accepted.end()));
        }
        if (outcome.stop) {
            fail_from(i + 1, outcome.later_reason);
            return result;
        }
    }
    const auto accepted_documents = std::count_if(
        result.accepted.begin(), result.accepted.end(),
        [](const fs::path& path) { return !is_companion(path_text(path.filename())); });
    log::info("Batch upload total - Success: {}, Failed: {}", accepted_documents,
              result.failed.size());
    return result;
}

std::vector<UploadManager::StagedFile> UploadManager::describe(
    const std::vector<fs::path>& files) const {
    const fs::path staging = (config_.get_base_path() / SYSTEM_DIR_NAME /
                              config_.get("DIRECTORIES", "temp_dir_name", "Temp"))
                                 .lexically_normal();
    std::vector<StagedFile> described;
    described.reserve(files.size());
    // Files come folder by folder: a folder's relative path, type and sort key are worked
    // out once, and its files are looked at from the folder held open.
    fs::path last_parent;
    std::string folder;
    std::string type;
    std::string folder_key;
    std::optional<platform::OpenFolder> open_folder;
    for (const auto& path : files) {
        fs::path parent = path.parent_path();
        if (described.empty() || parent.native() != last_parent.native()) {
            const std::vector<std::string> parts = folder_parts(parent, staging);
            folder = fmt::format("{}", fmt::join(parts, "/"));
            type = type_for(parts.front());
            folder_key = sort_key(parent);
            open_folder = open_or_none(parent);
            last_parent = std::move(parent);
        }
        const std::string name = path_text(path.filename());
        std::string key = folder_key;
        append_sort_part(key, name);
        described.push_back(StagedFile{.path = path,
                                       .sent_name = clean_retry_marker(name),
                                       .folder = folder,
                                       .type = type,
                                       .companion = is_companion(name),
                                       .size = staged_size(open_folder, name, path),
                                       .sort_key = std::move(key)});
    }
    return described;
}

std::vector<UploadManager::Batch> UploadManager::make_batches(std::vector<StagedFile>& files,
                                                              BatchUploadResult& result) const {
    std::vector<Batch> batches;
    for (auto& file : files) {
        if (file.size > static_cast<std::uintmax_t>(MAX_BATCH_SIZE_BYTES)) {
            log::error("Rejecting {}: size {} bytes exceeds 25MB limit",
                       path_text(file.path.filename()), file.size);
            result.failed.emplace_back(file.path, std::string(OVERSIZED_REASON));
            continue;
        }
        if (batches.empty() || (!file.companion && batches.back().documents >= batch_size_) ||
            batches.back().bytes + file.size > static_cast<std::uintmax_t>(MAX_BATCH_SIZE_BYTES)) {
            batches.emplace_back();
        }
        Batch& batch = batches.back();
        batch.documents += file.companion ? 0 : 1;
        batch.bytes += file.size;
        batch.files.push_back(std::move(file));
    }
    return batches;
}

UploadManager::Assembly UploadManager::assemble_body(const Batch& batch, int number,
                                                     BatchUploadResult& result) {
    // A file that cannot be opened fails alone; ending the call here would leave the
    // files of earlier batches in staging, to be uploaded a second time.
    Assembly assembly;
    HeldFolder held;
    for (const auto& file : batch.files) {
        // Numbers only the files that could be opened, so the parts have no gaps and match the
        // positions in sent. If the second of three files fails, the third becomes Files[1].
        const std::size_t index = assembly.sent.size();
        try {
            // The file is opened before the part is added, so a failure leaves nothing of it in
            // the body.
            assembly.body.parts.emplace_back(file_part(fmt::format("Files[{}].File", index),
                                                       open_staged(file.path, held),
                                                       file.sent_name));
        } catch (const std::exception& e) {
            log::error("Batch {} leaves out a staged file: {}", number, e.what());
            result.failed.emplace_back(file.path, fmt::format("Error: {}", e.what()));
            continue;
        }
        assembly.body.parts.emplace_back(
            net::TextPart{fmt::format("Files[{}].RelativeFolderPath", index), file.folder});
        assembly.body.parts.emplace_back(
            net::TextPart{fmt::format("files[{}].Type", index), file.type});
        assembly.sent.push_back(&file);
    }
    return assembly;
}

// Decides from the answer and the attempt number alone; it sends nothing and leaves the result to
// send_batch. Failures likely to hit later batches too, such as a refused login or a lasting
// network or server error, end the call. Others cost only this batch.
UploadManager::Decision UploadManager::classify_answer(const Answer& answer, int number,
                                                       int attempt) {
    if (answer.network_error) {
        log::warning("Network error batch {} attempt {}/{}: {}", number, attempt, MAX_ATTEMPTS,
                     *answer.network_error);
        if (attempt < MAX_ATTEMPTS) {
            return {true, std::nullopt, {}};
        }
        log::error("Persistent network error - aborting remaining batches");
        return {false,
                fmt::format("Network error: {}", *answer.network_error),
                {true, "Aborted due to network error"}};
    }
    const long status = answer.status;
    // An empty decision means no retry and no common failure, so the verdict of each file counts.
    if (status == 200 && answer.verdicts) {
        return {};
    }
    // Not the backend's list of results (a proxy's page, a truncated body): nothing
    // says the archive holds the files, so the batch goes again as after a 5xx.
    if (status == 200) {
        if (attempt < MAX_ATTEMPTS) {
            return {true, std::nullopt, {}};
        }
        log::error("Persistent server error - aborting remaining batches");
        return {false,
                std::string(UNEXPECTED_ANSWER),
                {true, "Aborted due to an unexpected answer from the archive server"}};
    }
    if (status == 401 || status == 403) {
        const std::string reason = fmt::format("Auth error {}", status);
        log::error("{} - aborting further uploads", reason);
        return {false, reason, {true, reason}};
    }
    log::warning("Batch {} failed HTTP {} attempt {}/{}", number, status, attempt, MAX_ATTEMPTS);
    // Since each attempt sends the same request, these refusals are final at once, but they say
    // nothing against the next batch. Only 429 among them is worth waiting for.
    if (status >= 400 && status < 500 && status != 429) {
        return {false, fmt::format("HTTP {}", status), {}};
    }
    if (attempt < MAX_ATTEMPTS) {
        return {true, std::nullopt, {}};
    }
    // Reached on the last attempt by 429, 5xx and statuses outside the 4xx range such as a
    // redirect. Three times 503 also ends the later batches, while three times 429 fails this
    // batch and lets the next one go.
    Decision decision{false, fmt::format("Max retries reached (HTTP {})", status), {}};
    if (status >= 500) {
        log::error("Persistent server error - aborting remaining batches");
        decision.outcome = {true, fmt::format("Aborted due to server error {}", status)};
    }
    return decision;
}

UploadManager::BatchOutcome UploadManager::send_batch(
    const Batch& batch, int number, const net::Headers& headers, std::chrono::seconds read_timeout,
    const CancelEvent* cancel, const BatchEvents& events, BatchUploadResult& result) const {
    // The batch's lines go to the log together once its answer has been dealt with: one
    // write between two requests instead of one per line.
    const log::Batch lines;
    Assembly assembly = assemble_body(batch, number, result);
    const std::vector<const StagedFile*>& sent = assembly.sent;
    if (sent.empty()) {
        return {};
    }
    const auto fail_all = [&](const std::string& reason) {
        for (const StagedFile* file : sent) {
            result.failed.emplace_back(file->path, reason);
        }
    };

    // Made once: every attempt sends the same request.
    net::Request request;
    request.method = "POST";
    request.url = multiple_url();
    request.headers = headers;
    request.body = std::move(assembly.body);
    request.connect_timeout = BATCH_CONNECT_TIMEOUT;
    request.read_timeout = read_timeout;
    request.verify = verify();
    bool sent_whole = false;
    request.on_sent = [&sent_whole, &events] {
        sent_whole = true;
        if (events.sent) {
            events.sent();
        }
    };
    // The archive keeps nothing of a request cut short, so a cancel gives up one still
    // being sent at once; one sent whole may be archived already, and its answer is what
    // keeps its files from being sent a second time.
    std::optional<std::chrono::steady_clock::time_point> cancel_seen;
    request.abort = [&cancel_seen, cancel, this](bool whole) {
        if (!cancelled(cancel)) {
            return false;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!cancel_seen) {
            cancel_seen = now;
        }
        return !whole || now - *cancel_seen >= stop_answer_wait_;
    };
    std::vector<fs::path> paths;
    for (const StagedFile* file : sent) {
        paths.push_back(file->path);
    }
    for (int attempt = 1; attempt <= MAX_ATTEMPTS; ++attempt) {
        if (cancelled(cancel)) {
            log::warning("Upload cancelled before network call");
            fail_all(std::string(UPLOAD_CANCELLED));
            return {};
        }
        if (events.sending) {
            events.sending(paths);
        }
        sent_whole = false;
        Answer answer;
        try {
            const net::Response response = Utils::logged_send(request);
            answer.status = response.status;
            if (answer.status == 200) {
                answer.verdicts = read_batch_answer(response, number, sent.size());
            }
        } catch (const net::Aborted&) {
            if (sent_whole) {
                log::warning(
                    "Upload cancelled: no answer to batch {} within {} s of the stop; its files "
                    "go back unsent, and the archive may hold them already",
                    number, stop_answer_wait_.count());
            } else {
                log::warning("Upload cancelled: batch {} was given up before it was sent whole",
                             number);
            }
            fail_all(std::string(UPLOAD_CANCELLED));
            return {};
        } catch (const net::RequestException& e) {
            if (cancelled(cancel)) {
                log::warning("Upload cancelled during network retry");
                fail_all(std::string(UPLOAD_CANCELLED));
                return {};
            }
            answer.network_error = e.what();
        } catch (const std::exception& e) {
            log::error("Unexpected error batch {}: {}", number, e.what());
            fail_all(fmt::format("Error: {}", e.what()));
            return {};
        }

        const Decision decision = classify_answer(answer, number, attempt);
        if (decision.retry) {
            pause_(std::chrono::seconds(1 << (attempt - 1)));
            continue;
        }
        if (decision.failure) {
            fail_all(*decision.failure);
            return decision.outcome;
        }
        for (std::size_t i = 0; i < sent.size(); ++i) {
            if ((*answer.verdicts)[i]) {
                result.failed.emplace_back(sent[i]->path, *(*answer.verdicts)[i]);
            } else {
                result.accepted.push_back(sent[i]->path);
            }
        }
        return decision.outcome;
    }
    return {};
}

UploadCounts UploadManager::upload_files(const std::vector<fs::path>& files,
                                         const ProgressCallback& progress) {
    std::vector<Orphan> orphans;
    const std::vector<fs::path> kept = without_orphans(files, orphans);
    const net::Headers headers = Utils::get_common_headers(&config_);
    UploadCounts counts;
    const int total = static_cast<int>(kept.size());
    for (int i = 0; i < total; ++i) {
        const fs::path& path = kept[static_cast<std::size_t>(i)];
        const std::string name = path_text(path.filename());
        if (progress) {
            progress(fmt::format("Uploading {}", name), i + 1, total);
        }
        const bool accepted = [&] {
            if (const auto size = size_or_zero(path);
                size > static_cast<std::uintmax_t>(MAX_BATCH_SIZE_BYTES)) {
                log::error("Upload rejected - file too large: {} ({} bytes)", name, size);
                return false;
            }
            if (!has_allowed_extension(config_, name)) {
                log::error("Upload rejected - file type not allowed: {}", name);
                return false;
            }
            return upload_one(path, headers);
        }();
        ++(accepted ? counts.accepted : counts.failed);
    }
    return counts;
}

bool UploadManager::upload_one(const fs::path& path, const net::Headers& headers) const {
    const std::string name = path_text(path.filename());
    try {
        RequestOptions options;
        options.headers = headers;
        options.body = net::MultipartBody{{
            net::FilePart::open("Files[0].File", path, clean_retry_marker(name)),
            net::TextPart{"Files[0].RelativeFolderPath", std::string(DEFAULT_CATEGORY)},
            net::TextPart{"files[0].Type", std::string(DEFAULT_CATEGORY)},
        }};
        options.connect_timeout = SINGLE_CONNECT_TIMEOUT;
        options.read_timeout = std::chrono::seconds(upload_timeout_);
        options.verify = verify();
        const net::Response response = Utils::logged_request("POST", multiple_url(), options);
        if (response.status != 200) {
            log::warning("Upload failed for {}: HTTP {}", name, response.status);
            return false;
        }
    } catch (const std::exception& e) {
        log::error("Upload failed for {}: {}", name, e.what());
        return false;
    }
    // The backend has the file: a failed removal must not count it as failed.
    std::error_code ec;
    fs::remove(path, ec);
    fs::remove(staging_record_path(path), ec);
    if (fs::exists(path, ec)) {
        log::warning("Uploaded file could not be removed from staging: {}", path_text(path));
    }
    return true;
}

// Shows the values in use since construction, not what the configuration holds now.
json UploadManager::get_upload_stats() const {
    return json{
        {"upload_url", upload_url_}, {"timeout", upload_timeout_}, {"batch_size", batch_size_}};
}

// Asks whether the server answers, not whether it would take an upload: a 401 or 404 counts as a
// connection, while 5xx or an exception does not. The request goes to upload_url itself, without
// the upload path.
bool UploadManager::validate_connection() const {
    try {
        net::Request request;
        request.method = "HEAD";
        request.url = upload_url_;
        request.connect_timeout = VALIDATION_TIMEOUT;
        request.read_timeout = VALIDATION_TIMEOUT;
        // Certificates are checked here whatever verify() returns for uploads.
        request.verify = true;
        net::HttpClient client;
        const net::Response response = client.send(request);
        return response.status < 500;
    } catch (const std::exception& e) {
        log::warning("Connection validation failed: {}", e.what());
        return false;
    }
}

// Looks the category up exactly as written. A mapping such as "Scans=" gives an empty type, since
// the default applies only to categories without an entry.
std::string UploadManager::type_for(const std::string& category) const {
    const auto found = type_mapping_.find(category);
    return found == type_mapping_.end() ? type_default_ : found->second;
}

// Developer mode is read at each call, the other setting only at construction. Either of them
// alone switches the check off.
bool UploadManager::verify() const {
    return !config_.is_dev_mode && !skip_ssl_verify_;
}

// Joins the two texts as they are, so upload_url should have no slash at its end; with one, the
// path would start with two.
std::string UploadManager::multiple_url() const {
    return upload_url_ + std::string(UPLOAD_PATH);
}

}  // namespace tarvel::core
