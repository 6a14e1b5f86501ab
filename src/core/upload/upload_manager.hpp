#pragma once
// Sends staged files to the backend's multiple-upload call in batches bounded by
// document count and bytes, and reports per file whether the backend took it and,
// if not, why. The reason texts are a contract: the requeue logic decides from them
// whether a file is retried or quarantined, and stores them in quarantine records.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/runtime/cancel_event.hpp"
#include "core/runtime/config.hpp"
#include "core/upload/failure_reasons.hpp"
#include "net/http_client.hpp"

namespace tarvel::core {

// Message, current step, number of steps.
using ProgressCallback = std::function<void(const std::string& message, int current, int total)>;
// The files of one batch that the backend accepted, called as soon as its answer is in.
using AcceptedCallback = std::function<void(const std::vector<std::filesystem::path>& files)>;

// What the cycle hears of each batch, on the uploading thread; each may be left unset.
struct BatchEvents {
    // The batch's files, before each attempt's request goes out.
    std::function<void(const std::vector<std::filesystem::path>& files)> sending;
    // The whole request of the attempt has gone out.
    std::function<void()> sent;
    AcceptedCallback accepted;
};
// Waits between attempts; tests pass one that only records the pause.
using PauseFunction = std::function<void(std::chrono::seconds)>;

// After a cancel, how long the answer to a request sent whole is still waited for: the
// archive may already hold its files, and without the answer they would be sent again.
inline constexpr std::chrono::seconds STOP_ANSWER_WAIT{120};

struct BatchUploadResult {
    std::vector<std::filesystem::path> accepted;
    // Each failed staged path with its reason.
    std::vector<std::pair<std::filesystem::path, std::string>> failed;
};

// One verdict per file sent, from the 200 answer of batch `number`: none for a file
// the backend accepted, else the reason it gave. None at all when the body is not the
// backend's list of results (a proxy's page, a truncated body, an object).
std::optional<std::vector<std::optional<std::string>>> read_batch_answer(
    const net::Response& response, int number, std::size_t files);

struct UploadCounts {
    int accepted = 0;
    int failed = 0;
};

class UploadManager {
  public:
    // Reads the backend address, time-out, batch size, verification switch and document
    // types once. The settings object must outlive the uploader: the token, the
    // staging folder and the development flag are read from it at every call.
    explicit UploadManager(ConfigFact& config, PauseFunction pause = default_pause,
                           std::chrono::seconds stop_answer_wait = STOP_ANSWER_WAIT);

    // Every given path ends up in exactly one of the two lists. A set cancel event gives
    // up a request still being sent at once, and one sent whole once its answer has not
    // come within stop_answer_wait of the cancel; its files fail with "Upload cancelled". Raises
    // nothing for a file: one that cannot be opened fails alone with "Error: <error>".
    // events.accepted hears of each batch's accepted files before the next batch is sent.
    BatchUploadResult upload_files_batch(const std::vector<std::filesystem::path>& files,
                                         const ProgressCallback& progress = {},
                                         std::optional<std::chrono::seconds> read_timeout = {},
                                         const CancelEvent* cancel = nullptr,
                                         const BatchEvents& events = {});

    // One request per file outside the upload cycle; an accepted file is deleted from
    // staging. Orphaned companions are dropped without being counted.
    UploadCounts upload_files(const std::vector<std::filesystem::path>& files,
                              const ProgressCallback& progress = {});

    // {"upload_url", "timeout", "batch_size"}.
    nlohmann::ordered_json get_upload_stats() const;
    // True when a plain HEAD to upload_url answers below 500.
    bool validate_connection() const;

    static void default_pause(std::chrono::seconds duration);

  private:
    struct StagedFile;
    struct Batch;
    struct BatchOutcome;
    struct Assembly;
    struct Answer;
    struct Decision;

    std::vector<StagedFile> describe(const std::vector<std::filesystem::path>& files) const;
    std::vector<Batch> make_batches(std::vector<StagedFile>& files,
                                    BatchUploadResult& result) const;
    static Assembly assemble_body(const Batch& batch, int number, BatchUploadResult& result);
    static Decision classify_answer(const Answer& answer, int number, int attempt);
    // Sends the batch, trying again after network errors and answers that may pass.
    BatchOutcome send_batch(const Batch& batch, int number, const net::Headers& headers,
                            std::chrono::seconds read_timeout, const CancelEvent* cancel,
                            const BatchEvents& events, BatchUploadResult& result) const;
    bool upload_one(const std::filesystem::path& path, const net::Headers& headers) const;
    std::string type_for(const std::string& category) const;
    bool verify() const;
    std::string multiple_url() const;

    ConfigFact& config_;
    PauseFunction pause_;
    std::chrono::seconds stop_answer_wait_;
    std::string upload_url_;
    int upload_timeout_;
    int batch_size_;
    bool skip_ssl_verify_;
    std::string type_default_;
    std::map<std::string, std::string> type_mapping_;
};

}  // namespace tarvel::core
