#include "platforms/linux/systemd/unit_file.hpp"

#include <grp.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <sstream>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/text.hpp"
#include "platforms/base/service_error.hpp"
#include "platforms/linux/scm/service_account.hpp"
#include "platforms/linux/scm/service_process.hpp"
#include "platforms/linux/service_config_record.hpp"

namespace tarvel::platform::systemd {

namespace {

// Writer and reader share these two strings; after a change to either, units already on disk no
// longer yield their configuration.
constexpr std::string_view RECORD_SECTION = "[X-BrovikTarvel]";
constexpr std::string_view RECORD_KEY = "Config=";

// The cast matters where char is signed: the bytes of a UTF-8 letter would be negative there,
// compare below 0x20 and count as control characters.
bool is_control(char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// A value in double quotes, as ExecStart= and Environment= read it: C escapes for the
// quote, the backslash and control characters; "%" starts a specifier and "$" (where
// systemd expands variables) a variable, so both are doubled.
std::string quoted(std::string_view text, bool expands_variables) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '%' || (c == '$' && expands_variables)) {
            out += c;
            out += c;
        } else if (is_control(c)) {
            // A line break becomes \x0a, which keeps the value on a single line of the unit.
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// A plain value such as Description=: one line, no specifiers, no line continuation.
std::string plain(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '%') {
            out += "%%";
        } else {
            out += is_control(c) ? ' ' : c;
        }
    }
    while (!out.empty() && (out.back() == '\\' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

std::vector<std::string> command_parts(const std::string& command_line) {
    auto parts = split_command_line(command_line);
    if (parts.empty() || !parts.front().starts_with('/')) {
        throw ServiceError(WinError::InvalidParameter,
                           "The service's command line must begin with the program's full "
                           "path: " +
                               command_line);
    }
    return parts;
}

std::string exec_start(const std::string& command_line) {
    const auto parts = command_parts(command_line);
    std::string line = "ExecStart=";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // The program's path is never subject to variable expansion.
        line += (i == 0 ? "" : " ") + quoted(parts[i], i != 0);
    }
    return line;
}

// Accepts "A_1" but neither "1A" nor an empty name. The casts are needed because the ctype
// functions are undefined for negative values other than EOF.
bool is_variable_name(std::string_view name) {
    return !name.empty() && std::isdigit(static_cast<unsigned char>(name.front())) == 0 &&
           std::all_of(name.begin(), name.end(),
                       [](unsigned char c) { return std::isalnum(c) != 0 || c == '_'; });
}

// Puts all variables on one line and quotes each NAME=value pair as a whole: A with "1 2" and B
// with "$x" give Environment="A=1 2" "B=$x". The "$" stays single because systemd does not expand
// variables here. The map's order makes equal configurations give equal lines.
std::string environment_line(const std::map<std::string, std::string>& variables) {
    std::string line = "Environment=";
    bool first = true;
    for (const auto& [name, value] : variables) {
        if (!is_variable_name(name)) {
            throw ServiceError(
                WinError::InvalidParameter,
                "A service variable needs a name of letters, digits and \"_\": " + name);
        }
        line += (first ? "" : " ") + quoted(name + "=" + value, false);
        first = false;
    }
    return line;
}

// Without a result, whether the group is missing or the lookup failed, write_account leaves Group=
// out and systemd takes the user's default group.
std::optional<std::string> group_name(gid_t gid) {
    std::vector<char> buffer(4096);
    group entry{};
    group* found = nullptr;
    // getgrgid_r returns its error instead of setting errno. ERANGE means the strings did not fit,
    // so the buffer grows from 4096 to 8192 and so on.
    while (::getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        return std::nullopt;
    }
    // gr_name points into the local buffer, so the name has to be copied before returning.
    return std::string(entry.gr_name);
}

// LocalSystem is root, systemd's default, so only another account is written.
void write_account(std::ostringstream& out, const std::string& configured) {
    const auto account = resolve_service_account(configured);
    if (!account) {
        return;
    }
    out << "User=" << plain(account->name) << '\n';
    if (const auto group = group_name(account->gid)) {
        out << "Group=" << plain(*group) << '\n';
    }
}

// systemd 252 has one restart delay (RestartSteps= came with 254), so every restart
// waits the first delay; the start limit is off because the service manager restarts a
// failing service for as long as it fails.
void write_failure_actions(std::ostringstream& out, const ServiceFailureActions& actions) {
    // No delays means no restarts; returning here also keeps front() below from being called on an
    // empty list.
    if (actions.restart_delays.empty()) {
        out << "Restart=no\n";
        return;
    }
    // on-abnormal covers signals, timeouts and the watchdog; on-failure adds exits with an unclean
    // exit code.
    out << "Restart=" << (actions.on_non_crash_failures ? "on-failure" : "on-abnormal") << '\n';
    out << "RestartSec=" << actions.restart_delays.front().count() << "ms\n";
}

}  // namespace

std::string service_unit_name(std::string_view name) {
    return std::string(name) + ".service";
}

std::string timer_unit_name(std::string_view name) {
    return std::string(name) + ".timer";
}

std::string service_unit_text(const ServiceConfig& config) {
    std::ostringstream out;
    out << "# Written by Brovik Tarvel Server; its installer commands replace this file.\n"
        << "[Unit]\n"
        << "Description=" << plain(config.display_name) << '\n'
        << "Wants=network-online.target\n"
        << "After=network-online.target\n"
        << "StartLimitIntervalSec=0\n"
        // A removed package leaves its services' units for a reinstall; until then
        // they are skipped at boot instead of failing.
        << "ConditionFileIsExecutable=" << plain(command_parts(config.command_line).front())
        << '\n';
    if (config.start_type == ServiceStartType::Disabled) {
        out << "RefuseManualStart=yes\n";
    }
    out << "\n[Service]\n"
        << "Type=notify\n"
        << "NotifyAccess=main\n"
        << exec_start(config.command_line) << '\n';
    write_account(out, config.account);
    if (!config.environment.empty()) {
        out << environment_line(config.environment) << '\n';
    }
    // Every record of the daily log reaches the journal with its "<priority>" prefix.
    out << "StandardOutput=journal\n"
        << "SyslogLevelPrefix=yes\n"
        << "UMask=0027\n"
        << "KillMode=control-group\n"
        << "TimeoutStopSec=" << STOP_TIMEOUT.count() << "s\n";
    write_failure_actions(out, config.failure_actions);
    out << "\n[Install]\n"
        << "WantedBy=multi-user.target\n"
        << '\n'
        << RECORD_SECTION << '\n'
        << RECORD_KEY << service_config_to_json(config).dump(-1, ' ', true) << '\n';
    return out.str();
}

// Used with the service unit itself left disabled: if both were enabled, multi-user.target would
// start the service at boot without the delay.
std::string timer_unit_text(std::string_view name, const ServiceConfig& config) {
    std::ostringstream out;
    out << "# Written by Brovik Tarvel Server: the delayed automatic start of "
        << service_unit_name(name) << ".\n"
        << "[Unit]\n"
        << "Description=Delayed start of " << plain(config.display_name) << '\n'
        << "\n[Timer]\n"
        << "OnBootSec=" << DELAYED_AUTO_START_DELAY.count() << "s\n"
        << "Unit=" << service_unit_name(name) << '\n'
        << "\n[Install]\n"
        << "WantedBy=timers.target\n";
    return out.str();
}

ServiceConfig config_from_unit_text(std::string_view text, const std::filesystem::path& file) {
    std::istringstream in{std::string(text)};
    bool in_record = false;
    for (std::string line; std::getline(in, line);) {
        const std::string_view entry = trimmed_view(line);
        if (entry.starts_with('[')) {
            // Each section header sets this anew, so a Config= line in another section is not
            // mistaken for the record.
            in_record = entry == RECORD_SECTION;
        } else if (in_record && entry.starts_with(RECORD_KEY)) {
            try {
                return service_config_from_json(
                    parse_json(entry.substr(RECORD_KEY.size()), file.string()));
            } catch (const nlohmann::json::exception& e) {
                throw JSONDecodeError(fmt::format("{}: {}", file.string(), e.what()));
            }
        }
    }
    throw JSONDecodeError(fmt::format(
        "{}: the unit holds no Brovik Tarvel Server configuration; reinstall the service",
        file.string()));
}

}  // namespace tarvel::platform::systemd
