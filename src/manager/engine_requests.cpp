/*
 * Leaves requests for a client's engine as files, flips one of its settings, finds its newest log
 * and keeps the machine's record of the last announced version. A request is a file named after
 * itself whose modification time is renewed at each call. The record passes through
 * read_update_state for reading and for changing alike, so both treat an absent or unreadable file
 * the same way.
 */
#include "manager/engine_requests.hpp"

#include <fstream>
#include <system_error>

#include "common/error.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/edition.hpp"
#include "core/upload/staging_record.hpp"

namespace tarvel::manager {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

fs::path update_state_file() {
    return core::application_settings::directory() / "update-state.json";
}

// An absent file counts as an empty record. One that exists but cannot be read throws, so a change
// cannot overwrite it with a record that holds nothing but the version.
json read_update_state(const fs::path& file) {
    if (!fs::exists(file)) {
        return json::object();
    }
    const auto record = core::read_record(file);
    if (!record) {
        throw ValueError("The update state " + file.string() + " cannot be read");
    }
    return *record;
}

}  // namespace

void send_request(const std::string& client, std::string_view request) {
    const fs::path folder = core::get_commands_dir(core::ClientId(client));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw OSError(ec.message() + ": " + folder.string());
    }
    const fs::path file = folder / std::string(request);
    // Append mode creates a missing file and keeps the content of one already there.
    std::ofstream touch(file, std::ios::binary | std::ios::app);
    if (!touch) {
        throw OSError("Cannot create " + file.string());
    }
    touch.close();
    // Opening and closing without writing need not touch an existing file's time, so it is set
    // explicitly.
    fs::last_write_time(file, fs::file_time_type::clock::now(), ec);
    if (ec) {
        throw OSError(ec.message() + ": " + file.string());
    }
}

bool toggle_schedule(const std::string& client) {
    core::ConfigFact settings({}, nullptr, core::get_server_data_dir(core::ClientId(client)));
    const bool enabled = settings.get_bool("SETTINGS", "schedule_enabled", true);
    settings.set("SETTINGS", "schedule_enabled", enabled ? "False" : "True");
    settings.save_config();
    return !enabled;
}

std::optional<fs::path> newest_log(const fs::path& folder) {
    std::optional<fs::path> newest;
    fs::file_time_type newest_time;
    std::error_code ec;
    // A folder that cannot be opened sets ec and yields the end iterator: the result is none.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with("tarvel-") || !name.ends_with(".log") || !entry.is_regular_file(ec)) {
            continue;
        }
        const auto time = entry.last_write_time(ec);
        if (!ec && (!newest || time > newest_time)) {
            newest = entry.path();
            newest_time = time;
        }
    }
    return newest;
}

std::string announced_version() {
    const json state = read_update_state(update_state_file());
    const auto it = state.find("popup_notified_version");
    return it != state.end() && it->is_string() ? it->get<std::string>() : std::string();
}

void remember_announced_version(const std::string& version) {
    const fs::path file = update_state_file();
    // Taken before the read, so another lock holder's change is not lost between read and write.
    const auto lock = core::storage_lock(file);
    json state = read_update_state(file);
    state["popup_notified_version"] = version;
    core::write_json(file, state);
}

}  // namespace tarvel::manager
