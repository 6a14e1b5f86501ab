#pragma once
// What the upload engine asks of an update client: whether a newer installer exists,
// and how to judge it. The manifest client of the server edition implements it.
#include <chrono>
#include <optional>
#include <string>

namespace tarvel::core {

// How often a service checks for a newer version.
inline constexpr std::chrono::days UPDATE_CHECK_INTERVAL{1};

// A version offered by the maker: its text and the installer's address.
struct UpdateInfo {
    std::string version;
    std::string download_url;
};

struct UpdateEvaluation {
    bool available = false;
    bool mandatory = false;
    std::optional<std::string> latest_version;
    std::string reason;
};

class UpdateClient {
  public:
    virtual ~UpdateClient() = default;
    // A newer version, or none. Throws when the check fails.
    virtual std::optional<UpdateInfo> check_for_updates() = 0;
    // Notes that a check took place.
    virtual void record_update_check() = 0;
    virtual UpdateEvaluation evaluate_update(const UpdateInfo& info) = 0;
    // True for the client of the maker's version manifest, which the engine checks at
    // start and once a day.
    virtual bool is_server_manifest() const { return false; }
    // The version whose notice the client service has mailed, kept with the update
    // state so that no restart mails it again; only the manifest client keeps one.
    virtual std::optional<std::string> email_notified_version() const { return std::nullopt; }
    virtual void record_email_notified_version(const std::string& /*version*/) {}
    // The newer version the last successful check stored, for the time until the first
    // check of a new start; only the manifest client keeps one.
    virtual std::optional<UpdateInfo> cached_update() const { return std::nullopt; }
    // The local time of the last check and the kind of its failure (none after a
    // success), for the status; only the manifest client records its checks.
    virtual std::optional<std::string> last_checked() const { return std::nullopt; }
    virtual std::optional<std::string> last_error() const { return std::nullopt; }
};

}  // namespace tarvel::core
