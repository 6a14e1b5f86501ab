#pragma once
// What the Server Manager asks of a client's engine and settings through files: the
// request files of the commands folder, the automatic-upload switch in user.ini, the
// newest daily log, and the version last announced on this machine.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::manager {

// Creates the empty request file (the folder too when missing); one already there only
// gets a new modification time. Throws OSError.
void send_request(const std::string& client, std::string_view request);

// Turns automatic upload of the client off when on (on when unset) and back, saved
// under the settings file's lock. Returns whether it is now on.
bool toggle_schedule(const std::string& client);

// The newest "tarvel-*.log" in the folder; none when there is none.
std::optional<std::filesystem::path> newest_log(const std::filesystem::path& folder);

// update-state.json in the machine-wide "global" folder: `popup_notified_version`, the
// last version announced, and its merge under the file's lock.
std::string announced_version();
void remember_announced_version(const std::string& version);

}  // namespace tarvel::manager
