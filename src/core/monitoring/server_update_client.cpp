/*
 * Asks the download host for the update manifest and remembers the outcome in a JSON state file
 * beside the settings file. check_for_updates fetches and parses the manifest, then record stores
 * the result, or the kind of error, in memory and in the file. Two mutexes split the work:
 * check_mutex_ lets one check run at a time, while fields_mutex_ covers only the time and error of
 * the last check, so their readers do not wait for the network. The file itself is guarded by its
 * storage lock.
 */
#include "core/monitoring/server_update_client.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/monitoring/update_manifest.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/ini.hpp"
#include "net/http_client.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

json info_json(const std::optional<UpdateInfo>& info) {
    if (!info) {
        return nullptr;
    }
    return json{{"version", info->version}, {"downloadUrl", info->download_url}};
}

std::optional<std::string> text_member(const json& state, const char* key) {
    const auto found = state.find(key);
    if (found == state.end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

// A missing file is an empty state, but a file whose JSON is not an object throws. merge_state
// depends on that to leave such a file alone instead of overwriting it.
json read_state(const fs::path& file) {
    if (!fs::exists(file)) {
        return json::object();
    }
    json state = parse_json(read_text(file), path_text(file));
    if (!state.is_object()) {
        throw ValueError(fmt::format("Invalid update state: {}", path_text(file)));
    }
    return state;
}

std::string without_trailing_slashes(std::string address) {
    while (address.ends_with('/')) {
        address.pop_back();
    }
    return address;
}

// SETTINGS download_url of the machine's settings.ini, else of the settings template.
std::string machine_download_host() {
    // A value of spaces only counts as not set and the search goes on. The function is handed to
    // the client as its host source, so it runs at each check and an edited settings file takes
    // effect without a restart.
    for (const fs::path& file : {application_settings::settings_path(), settings_template_file()}) {
        if (fs::is_regular_file(file)) {
            if (auto value = IniDocument::load(file).get("SETTINGS", "download_url")) {
                if (!trimmed(*value).empty()) {
                    return trimmed(*value);
                }
            }
        }
    }
    return std::string(DEFAULT_DOWNLOAD_URL);
}

}  // namespace

ServerUpdateClient::ServerUpdateClient(const fs::path& settings_file, DownloadHost download_host,
                                       Clock clock)
    : state_file_(settings_file.parent_path() / UPDATE_STATE_FILE),
      download_host_(std::move(download_host)),
      clock_(std::move(clock)) {
    // A bad state file must not stop the client from being made, so it only shows up as the last
    // error.
    try {
        const json stored = read_state(state_file_);
        last_checked_ = text_member(stored, "last_checked");
        last_error_ = text_member(stored, "last_error");
    } catch (const std::exception&) {
        last_error_ = std::string(UNREADABLE_STATE);
    }
}

json ServerUpdateClient::state() const {
    return read_state(state_file_);
}

// Reads and writes under one lock and replaces only the given keys, so a check keeps
// email_notified_version and a recorded notice keeps the available update. A null value is stored
// as null; the key is not removed.
void ServerUpdateClient::merge_state(const json& values) const {
    const auto lock = storage_lock(state_file_);
    json state = read_state(state_file_);
    for (const auto& [key, value] : values.items()) {
        state[key] = value;
    }
    write_json(state_file_, state);
}

// The stored version is compared with the running program again, because the program may have been
// updated since the check; an update already installed is then no longer offered. A stored null,
// meaning that nothing newer was found, gives no update.
std::optional<UpdateInfo> ServerUpdateClient::cached_update() const {
    try {
        const json available = state().value("available", json());
        if (!available.is_object()) {
            return std::nullopt;
        }
        UpdateInfo info{available.value("version", ""), available.value("downloadUrl", "")};
        if (is_newer_than_program(info.version)) {
            return info;
        }
    } catch (const std::exception& e) {
        log::warning("The stored update state cannot be read ({}).", error_kind(e));
    }
    return std::nullopt;
}

std::optional<std::string> ServerUpdateClient::last_checked() const {
    std::lock_guard lock(fields_mutex_);
    return last_checked_;
}

std::optional<std::string> ServerUpdateClient::last_error() const {
    std::lock_guard lock(fields_mutex_);
    return last_error_;
}

// No value means either that no notice was recorded or that the state could not be read; only the
// log tells them apart.
std::optional<std::string> ServerUpdateClient::email_notified_version() const {
    try {
        return text_member(state(), "email_notified_version");
    } catch (const std::exception& e) {
        log::warning("The stored update state cannot be read ({}).", error_kind(e));
        return std::nullopt;
    }
}

void ServerUpdateClient::record_email_notified_version(const std::string& version) {
    try {
        merge_state({{"email_notified_version", version}});
    } catch (const std::exception& e) {
        log::warning("The mailed update notice could not be recorded ({}).", error_kind(e));
    }
}

UpdateEvaluation ServerUpdateClient::evaluate_update(const UpdateInfo& info) {
    return {is_newer_than_program(info.version), false, info.version,
            std::string(NEWER_INSTALLER_REASON)};
}

// The lock is held during the request, so a second caller waits and then makes a check of its own.
std::optional<UpdateInfo> ServerUpdateClient::check_for_updates() {
    std::lock_guard check(check_mutex_);
    std::optional<UpdateInfo> found;
    try {
        found = fetch_update();
    } catch (const std::exception& e) {
        const std::string kind = error_kind(e);
        // The empty object leaves "available" as it was: a failed check does not discard an update
        // found earlier. A check that succeeds without a newer version does clear it, by writing
        // null.
        record(json::object(), kind);
        throw;
    }
    record(json{{"available", info_json(found)}}, std::nullopt);
    return found;
}

// Memory is updated first and its lock released before the file is written, so the getters show
// this check even when the write throws.
void ServerUpdateClient::record(const json& values, std::optional<std::string> error) {
    const std::string now = format_iso_timestamp(platform::to_local(clock_()));
    {
        std::lock_guard lock(fields_mutex_);
        last_checked_ = now;
        last_error_ = error;
    }
    json merged = values;
    merged["last_error"] = error ? json(*error) : json(nullptr);
    merged["last_checked"] = now;
    merge_state(merged);
}

std::optional<UpdateInfo> ServerUpdateClient::fetch_update() const {
    const std::string host = without_trailing_slashes(download_host_());
    if (!host.starts_with("https://")) {
        throw ValueError(
            "The download host must be an https address: check SETTINGS download_url.");
    }
    net::Request request;
    request.url = host + std::string(MANIFEST_PATH);
    request.headers = {{"User-Agent", fmt::format("Tarvel-Server/{}", VERSION)}};
    request.connect_timeout = 5s;
    request.read_timeout = 15s;
    request.max_body_bytes = MANIFEST_LIMIT_BYTES;
    net::Response response;
    try {
        response = net::HttpClient().send(request);
    } catch (const net::ContentTooLarge&) {
        throw ValueError("Update manifest exceeds the size limit.");
    }
    response.raise_for_status();
    // Catches other statuses that raise_for_status lets through, so that only the body of a 200 is
    // parsed as a manifest.
    if (response.status != 200) {
        throw ValueError("Expected HTTP 200 for the update manifest.");
    }
    UpdateInfo info = parse_manifest(response.body, host_name(host));
    if (!is_newer_than_program(info.version)) {
        return std::nullopt;
    }
    return info;
}

// The client keeps a reference to settings, which must outlive it. The host is read at each check,
// not here. The result is null when the client cannot be made, so callers have to test it.
std::unique_ptr<UpdateClient> create_update_client(const ConfigFact& settings) {
    try {
        return std::make_unique<ServerUpdateClient>(settings.user_config_file, [&settings] {
            const std::string value = settings.get("SETTINGS", "download_url");
            return value.empty() ? std::string(DEFAULT_DOWNLOAD_URL) : value;
        });
    } catch (const std::exception& e) {
        log::error("Failed creating update client: {}", e.what());
        return nullptr;
    }
}

std::unique_ptr<ServerUpdateClient> create_machine_update_client() {
    return std::make_unique<ServerUpdateClient>(application_settings::settings_path(),
                                                machine_download_host);
}

}  // namespace tarvel::core
