#pragma once
// The update client of the server edition: it reads the maker's version manifest from
// the download host, keeps what each check found in update-state.json beside the
// settings file it was given, and tells whether a newer installer exists. It never
// downloads anything; the services and the Server Manager only announce the version.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/runtime/logging.hpp"
#include "core/upload/update_client.hpp"

namespace tarvel::core {

class ConfigFact;

inline constexpr std::string_view UPDATE_STATE_FILE = "update-state.json";
inline constexpr std::string_view UNREADABLE_STATE = "UnreadableState";
inline constexpr std::string_view NEWER_INSTALLER_REASON =
    "A newer Tarvel Server installer is available.";

// The download host's address ("https://host[:port]"), asked again at every check so
// that a changed setting applies to the next one.
using DownloadHost = std::function<std::string()>;

class ServerUpdateClient final : public UpdateClient {
  public:
    // The state file lies beside the settings file. Reads it now: an unreadable one
    // gives last_error UNREADABLE_STATE.
    ServerUpdateClient(const std::filesystem::path& settings_file, DownloadHost download_host,
                       Clock clock = std::chrono::system_clock::now);

    // One check at a time: GET of the manifest without redirects, at most
    // MANIFEST_LIMIT_BYTES. The newer version, or none; both are recorded in the state
    // file. A failure records its kind as last_error, keeps `available` and is passed on.
    std::optional<UpdateInfo> check_for_updates() override;
    // The check records itself.
    void record_update_check() override {}
    UpdateEvaluation evaluate_update(const UpdateInfo& info) override;
    bool is_server_manifest() const override { return true; }
    // The state file's email_notified_version; none when it is missing or unreadable.
    std::optional<std::string> email_notified_version() const override;
    // Merged under the file's lock; a failure is logged and the notice may come again.
    void record_email_notified_version(const std::string& version) override;

    // The state file's content; an empty object when it is missing. Throws when it
    // cannot be read or is not a JSON object.
    nlohmann::ordered_json state() const;
    // Under the file's lock: reads the state, sets these members, writes it whole.
    void merge_state(const nlohmann::ordered_json& values) const;
    // The stored newer version, when it is still newer than this program.
    std::optional<UpdateInfo> cached_update() const override;
    std::optional<std::string> last_checked() const override;
    std::optional<std::string> last_error() const override;
    const std::filesystem::path& state_file() const { return state_file_; }

  private:
    std::optional<UpdateInfo> fetch_update() const;
    void record(const nlohmann::ordered_json& values, std::optional<std::string> error);

    std::filesystem::path state_file_;
    DownloadHost download_host_;
    Clock clock_;
    std::mutex check_mutex_;
    mutable std::mutex fields_mutex_;
    std::optional<std::string> last_checked_;
    std::optional<std::string> last_error_;
};

// The client of one client service: its state beside user.ini, the download host from
// SETTINGS download_url of the settings, which must outlive it. None, logged, when it
// cannot be made.
std::unique_ptr<UpdateClient> create_update_client(const ConfigFact& settings);

// The monitor service's client over global/settings.ini: the download host from its
// SETTINGS download_url, else from the settings template's.
std::unique_ptr<ServerUpdateClient> create_machine_update_client();

}  // namespace tarvel::core
