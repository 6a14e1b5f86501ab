/*
 * Reads, completes, checks and writes the monitoring sections of the settings files, and turns an
 * SNMP section into the settings of an agent. load lays a file's keys over the defaults and
 * settles the inherit flag; effective and local_settings then resolve that flag in opposite ways,
 * by copying the general section or by switching the section off. save runs validate before it
 * touches the file. check_endpoint is a separate test that save does not make, so a caller that
 * needs a unique SNMP port has to call it as well. No settings are cached: load reads the file
 * again on each call.
 */
#include "core/monitoring/monitoring_settings.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

#include "common/error.hpp"
#include "common/text.hpp"
#include "core/clients/account_registry.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/ini.hpp"
#include "core/runtime/protected_secret.hpp"
#include "snmp/allow_list.hpp"
#include "snmp/engine_boots.hpp"

namespace tarvel::core::monitoring_settings {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view TRUE_TEXT = "true";
constexpr std::string_view FALSE_TEXT = "false";

bool is_flag(const std::string& value) {
    return value == TRUE_TEXT || value == FALSE_TEXT;
}

bool is_secret(std::string_view key) {
    return std::find(SECRET_KEYS.begin(), SECRET_KEYS.end(), key) != SECRET_KEYS.end();
}

[[noreturn]] void refuse(const std::string& text) {
    throw ValueError(text);
}

// Items are trimmed and empty ones dropped, so "a, ,b," gives "a" and "b", and an empty text gives
// an empty list. After the last item start becomes size + 1, which ends the loop.
std::vector<std::string> split_list(std::string_view text) {
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t comma = std::min(text.find(',', start), text.size());
        std::string item = trimmed(text.substr(start, comma - start));
        if (!item.empty()) {
            items.push_back(std::move(item));
        }
        start = comma + 1;
    }
    return items;
}

// The whole text has to be digits: an empty text, a sign, a space, trailing characters or a value
// beyond 64 bits gives no number. Callers that accept surrounding spaces trim first.
std::optional<std::uint64_t> whole_number(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::uint64_t> port_number(const Section& section) {
    return whole_number(trimmed(section.at("port")));
}

// Counts the bytes that do not continue a character (continuation bytes have the form 10xxxxxx).
// "é" is C3 A9: C3 is counted, A9 is not, which makes one character.
std::size_t utf8_characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U;
    }));
}

// A rough test that only selects the clearer refusal for IPv6 entries: a colon, and nothing but
// hex digits, colons, dots and slashes. It does not prove that the address is valid.
bool is_ipv6_text(std::string_view text) {
    return text.find(':') != std::string_view::npos &&
           text.find_first_not_of("0123456789abcdefABCDEF:./") == std::string_view::npos;
}

// Compares the path texts after making them absolute and removing "." and "..". Neither file has
// to exist, and links are not followed, so two names of one file through a link count as
// different.
bool is_same_file(const fs::path& first, const fs::path& second) {
    return fs::absolute(first).lexically_normal() == fs::absolute(second).lexically_normal();
}

IniDocument load_document(const fs::path& path) {
    return fs::exists(path) ? IniDocument::load(path) : IniDocument{};
}

// The endpoint's section only where it was given: a client's sections have none.
Sections completed(const Sections& sections) {
    // Starting from the defaults guarantees that each known key exists, which the checks rely on
    // when they read with at(). Keys and sections the defaults do not know are carried over as
    // they are.
    Sections result = defaults();
    if (!sections.contains(std::string(METRICS_SECTION))) {
        result.erase(std::string(METRICS_SECTION));
    }
    for (const auto& [name, section] : sections) {
        for (const auto& [key, value] : section) {
            result[name][key] = value;
        }
    }
    return result;
}

// Runs for disabled and inherited sections too, since agent_settings converts the port whether or
// not the agent is enabled. REPORT has no port and METRICS no inherit key, hence the two
// exceptions.
void check_flags_and_port(const std::string& name, const Section& section) {
    if (!is_flag(section.at("enabled"))) {
        refuse("Enabled must be true or false.");
    }
    if (name != METRICS_SECTION && !is_flag(section.at("inherit"))) {
        refuse("Inheritance must be true or false.");
    }
    if (name != "REPORT") {
        const auto port = port_number(section);
        if (!port) {
            refuse(name + ": the port must be a whole number from 1 to 65535.");
        }
        if (*port < 1 || *port > 65535) {
            refuse(name + ": choose a port from 1 to 65535.");
        }
    }
    // Secret keys are exempt from the line break test, so a stored password may span lines.
    for (const auto& [key, value] : section) {
        if (!is_secret(key) && value.find_first_of("\r\n") != std::string::npos) {
            refuse("Monitoring fields cannot contain line breaks.");
        }
    }
}

// The lambda indexes without a bounds check, so the length has to be tested first; the order of
// the && chain ensures that. "23:59" passes; "24:00" has an allowed tens digit but 24 exceeds 23;
// "8:00" fails on its length. The text is not trimmed.
bool is_report_time(std::string_view text) {
    const auto digits = [&](std::size_t at, char highest_tens, int highest) {
        if (text[at] < '0' || text[at] > highest_tens || text[at + 1] < '0' || text[at + 1] > '9') {
            return false;
        }
        return (text[at] - '0') * 10 + (text[at + 1] - '0') <= highest;
    };
    return text.size() == 5 && text[2] == ':' && digits(0, '2', 23) && digits(3, '5', 59);
}

void check_report(const Section& section) {
    if (!is_report_time(section.at("time"))) {
        refuse("Use HH:MM for the daily report time.");
    }
    if (!is_flag(section.at("include_document_names"))) {
        refuse("Document names must be true or false.");
    }
    for (const std::string& recipient : split_list(section.at("recipients"))) {
        if (!is_bare_address(recipient)) {
            refuse("Enter valid report recipients, comma separated.");
        }
    }
}

void check_smtp(const Section& section) {
    if (!is_flag(section.at("notify_updates"))) {
        refuse("Update notifications must be true or false.");
    }
    const std::string& security = section.at("security");
    if (security != "starttls" && security != "tls" && security != "relay") {
        refuse("Choose STARTTLS, TLS or an unauthenticated local relay.");
    }
    const auto interval = whole_number(trimmed(section.at("interval_seconds")));
    if (!interval || *interval < 60 || *interval > 86400) {
        refuse("The error email interval must be between 60 and 86400 seconds.");
    }
    // The sender goes first in the same list, so one test covers both rules: fewer than two
    // entries means there is no recipient, and an empty sender fails is_bare_address because it
    // has no "@".
    std::vector<std::string> addresses = {trimmed(section.at("sender"))};
    for (std::string& recipient : split_list(section.at("recipients"))) {
        addresses.push_back(std::move(recipient));
    }
    if (addresses.size() < 2 || !std::all_of(addresses.begin(), addresses.end(), is_bare_address)) {
        refuse("Enter a sender and at least one valid recipient (comma separated).");
    }
    // A user name is what turns authentication on here: with one, relay is refused and a password
    // is required; without one, the password is not looked at.
    const bool has_username = !trimmed(section.at("username")).empty();
    if (security == "relay" && has_username) {
        refuse("Authentication requires STARTTLS or TLS.");
    }
    if (has_username && section.at("password").empty()) {
        refuse("Enter the SMTP password.");
    }
}

void check_oid_root(std::string_view text) {
    const auto first = text.find_first_not_of('.');
    const auto last = text.find_last_not_of('.');
    std::vector<std::uint64_t> parts;
    if (first != std::string_view::npos) {
        const std::string_view inner = text.substr(first, last - first + 1);
        std::size_t start = 0;
        while (start <= inner.size()) {
            const std::size_t dot = std::min(inner.find('.', start), inner.size());
            const auto part = whole_number(inner.substr(start, dot - start));
            // 4294967295 is the largest value of one OID number (32 bits). Clearing the parts
            // makes the length test below refuse the whole text.
            if (!part || *part > 4294967295ULL) {
                parts.clear();
                break;
            }
            parts.push_back(*part);
            start = dot + 1;
        }
    }
    if (parts.size() < 7 || parts[0] != 1 || parts[1] != 3 || parts[2] != 6 || parts[3] != 1) {
        refuse("Enter a numeric OID subtree under 1.3.6.1.");
    }
}

// The listen address and the peers that may ask, of SNMP and METRICS alike.
void check_listener(const Section& section) {
    const std::string host = trimmed(section.at("host"));
    if (!snmp::parse_ipv4(host)) {
        refuse("'" + host + "' does not appear to be an IPv4 address.");
    }
    const std::vector<std::string> allowed = split_list(section.at("allowed_hosts"));
    if (allowed.empty()) {
        refuse("Enter the monitoring server IP address or CIDR subnet.");
    }
    for (const std::string& entry : allowed) {
        if (is_ipv6_text(entry)) {
            refuse("Use IPv4 monitoring addresses.");
        }
        // The parsed entry is dropped; the call is made for the exception it may raise.
        snmp::AllowList::parse(entry);
    }
}

// The user name is measured in bytes and the passwords in characters. decrypt must be on when the
// passwords are in their stored form, because the length of that form says nothing about the
// password's own.
void check_snmp(const Section& section, bool decrypt) {
    check_listener(section);
    const std::size_t username_bytes = section.at("username").size();
    if (username_bytes < 1 || username_bytes > 32) {
        refuse("SNMPv3 username must contain 1 to 32 bytes.");
    }
    for (const char* key : {"auth_password", "priv_password"}) {
        const std::string& stored = section.at(key);
        if (utf8_characters(decrypt ? reveal(stored) : stored) < 8) {
            refuse("SNMPv3 authentication and privacy passwords need at least 8 characters.");
        }
    }
    check_oid_root(section.at("oid_root"));
}

// The flag and port tests come before the early return, the rest after it. A disabled section may
// therefore keep an empty host or unfinished addresses, but not a port of 0 or an "enabled" of
// "yes".
void check_section(const std::string& name, const Section& section, bool decrypt,
                   bool ignore_inherited) {
    check_flags_and_port(name, section);
    // METRICS has no inherit key, so the key is looked for before it is read.
    const bool inherited = section.contains("inherit") && section.at("inherit") == TRUE_TEXT;
    if ((ignore_inherited && inherited) || section.at("enabled") != TRUE_TEXT) {
        return;
    }
    if (name == "REPORT") {
        check_report(section);
        return;
    }
    if (trimmed(section.at("host")).empty()) {
        refuse(name + ": enter a server address.");
    }
    if (name == "SMTP") {
        check_smtp(section);
    } else if (name == METRICS_SECTION) {
        check_listener(section);
    } else {
        check_snmp(section, decrypt);
    }
}

// An SNMP section with its owner; client is empty for the general listener.
struct Listener {
    std::optional<std::string> client;
    Section snmp;
};

std::vector<Listener> configured_listeners() {
    Section general = load(application_settings::settings_path()).at("SNMP");
    // The general level has nothing to inherit from, yet load gives "true" when its section is
    // missing or empty. Without this line check_endpoint would skip the general listener as
    // inherited.
    general["inherit"] = FALSE_TEXT;
    std::vector<Listener> listeners = {{std::nullopt, std::move(general)}};
    for (const ClientRecord& record : AccountRegistry().accounts()) {
        listeners.push_back(
            {record.id, load(get_server_data_dir(ClientId(record.id)) / "user.ini").at("SNMP")});
    }
    return listeners;
}

bool same_endpoint(const Section& first, const Section& second) {
    const auto first_port = port_number(first);
    // Testing the first port keeps two unreadable ports from counting as equal.
    if (!first_port || first_port != port_number(second)) {
        return false;
    }
    const std::string first_host = trimmed(first.at("host"));
    const std::string second_host = trimmed(second.at("host"));
    return first_host == second_host || first_host == "0.0.0.0" || second_host == "0.0.0.0";
}

}  // namespace

const Sections& defaults() {
    static const Sections values = {
        {"SMTP",
         {{"enabled", "false"},
          {"inherit", "true"},
          {"host", ""},
          {"port", "587"},
          {"security", "starttls"},
          {"username", ""},
          {"password", ""},
          {"sender", ""},
          {"recipients", ""},
          {"interval_seconds", "300"},
          {"notify_updates", "true"}}},
        {"SNMP",
         {{"enabled", "false"},
          {"inherit", "true"},
          {"host", "127.0.0.1"},
          {"port", "1161"},
          {"username", "tarvel-monitor"},
          {"auth_password", ""},
          {"priv_password", ""},
          {"allowed_hosts", "127.0.0.1/32"},
          {"oid_root", "1.3.6.1.3.424242.122"}}},
        {"REPORT",
         {{"enabled", "false"},
          {"inherit", "true"},
          {"time", "08:00"},
          {"recipients", ""},
          {"include_document_names", "false"}}},
        {std::string(METRICS_SECTION),
         {{"enabled", "false"},
          {"host", "127.0.0.1"},
          {"port", "9742"},
          {"allowed_hosts", "127.0.0.1/32"}}},
    };
    return values;
}

Sections load(const fs::path& path) {
    const IniDocument doc = load_document(path);
    Sections sections;
    for (std::string_view name : SECTION_NAMES) {
        Section section = defaults().at(std::string(name));
        const IniSection* stored = doc.find(name);
        if (stored != nullptr) {
            for (const auto& [key, value] : stored->entries()) {
                section[key] = value;
            }
        }
        // The default "true" must not stand for a section that has keys but no inherit: its own
        // values would then be ignored in favour of the general ones. Only a file that says
        // nothing about the section inherits.
        if (stored == nullptr || !stored->contains("inherit")) {
            section["inherit"] = stored != nullptr && !stored->empty() ? FALSE_TEXT : TRUE_TEXT;
        }
        sections.emplace(name, std::move(section));
    }
    if (is_same_file(path, application_settings::settings_path())) {
        Section& metrics = sections[std::string(METRICS_SECTION)] =
            defaults().at(std::string(METRICS_SECTION));
        if (const IniSection* stored = doc.find(METRICS_SECTION)) {
            for (const auto& [key, value] : stored->entries()) {
                metrics[key] = value;
            }
        }
    }
    return sections;
}

// An inherited section is replaced whole, not key by key. The copy brings the general file's
// inherit value along, so the result no longer tells which sections were inherited; ask load for
// that.
Sections effective(const fs::path& client_path, const std::optional<Sections>& loaded) {
    const fs::path general_path = application_settings::settings_path();
    Sections client = loaded.value_or(load(client_path));
    if (is_same_file(client_path, general_path)) {
        return client;
    }
    const Sections general = load(general_path);
    for (auto& [name, section] : client) {
        const auto own = section.find("inherit");
        if (own != section.end() && own->second == TRUE_TEXT && general.contains(name)) {
            section = general.at(name);
        }
    }
    return client;
}

// Expects a client's file. The general file also yields METRICS, which has no inherit key, and
// at() would throw on it.
Sections local_settings(const fs::path& client_path) {
    Sections sections = load(client_path);
    for (auto& [name, section] : sections) {
        if (section.at("inherit") == TRUE_TEXT) {
            section["enabled"] = FALSE_TEXT;
        }
    }
    return sections;
}

// Sections are tested in the order of SECTION_NAMES and METRICS last, so with several mistakes
// only the first in that order is reported.
Sections validate(const Sections& sections, bool decrypt, bool ignore_inherited) {
    Sections result = completed(sections);
    for (std::string_view name : SECTION_NAMES) {
        check_section(std::string(name), result.at(std::string(name)), decrypt, ignore_inherited);
    }
    if (const auto metrics = result.find(std::string(METRICS_SECTION)); metrics != result.end()) {
        check_section(metrics->first, metrics->second, decrypt, ignore_inherited);
    }
    return result;
}

// A section or key left out of the argument is written with its default, not kept from the file,
// so pass everything that is to survive, usually what load returned after editing. Passwords are
// written as given and must already be in the form reveal reads.
void save(const fs::path& path, const Sections& sections) {
    const bool client_file = !is_same_file(path, application_settings::settings_path());
    const Sections valid = validate(sections, true, client_file);
    std::vector<std::string_view> written(SECTION_NAMES.begin(), SECTION_NAMES.end());
    if (!client_file && valid.contains(std::string(METRICS_SECTION))) {
        written.push_back(METRICS_SECTION);
    }
    // The file is read again under the lock and stays locked until it is replaced; otherwise a
    // change another writer makes to other sections in between would be lost. Validation comes
    // earlier, so a refusal leaves the file untouched.
    const auto lock = storage_lock(path);
    IniDocument doc = load_document(path);
    for (std::string_view name : written) {
        IniSection& section = doc.section(name);
        section.clear();
        for (const auto& [key, value] : valid.at(std::string(name))) {
            section.set(key, value);
        }
    }
    atomic_write(path, [&](std::ostream& out) { out << doc.to_string(); });
}

// For the general level the inherit flag of the section is ignored, because it has no meaning
// there. A client that inherits opens no listener of its own and cannot clash.
void check_endpoint(const Sections& sections, const std::optional<std::string>& client) {
    const Section saved = completed(sections).at("SNMP");
    if (saved.at("enabled") != TRUE_TEXT || (client && saved.at("inherit") == TRUE_TEXT)) {
        return;
    }
    for (const Listener& listener : configured_listeners()) {
        // Skips the caller's own saved entry, or saving unchanged settings would clash with
        // itself. Two empty optionals compare equal, which makes this work for the general level
        // as well.
        if (listener.client == client || listener.snmp.at("inherit") == TRUE_TEXT) {
            continue;
        }
        if (listener.snmp.at("enabled") == TRUE_TEXT && same_endpoint(saved, listener.snmp)) {
            refuse(
                "This SNMP address/port is already configured for another client. Choose a "
                "unique port.");
        }
    }
}

// Needs exactly one "@" with text on both sides. The domain needs no dot, so "ops@mailhost"
// passes.
bool is_bare_address(std::string_view text) {
    const std::size_t at = text.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == text.size() ||
        text.find('@', at + 1) != std::string_view::npos) {
        return false;
    }
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and fall under the 0x20
        // limit; the cast lets non-ASCII letters pass.
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7F ||
               std::string_view("<>()[]\\\",;:").find(c) != std::string_view::npos;
    });
}

snmp::AgentSettings agent_settings(const Section& snmp, const fs::path& folder) {
    snmp::AgentSettings settings;
    settings.enabled = snmp.at("enabled") == TRUE_TEXT;
    settings.host = snmp.at("host");
    // Relies on validate having run: stoi throws on a text without a number, and the cast would
    // turn 65536 into 0.
    settings.port = static_cast<std::uint16_t>(std::stoi(snmp.at("port")));
    settings.username = snmp.at("username");
    settings.auth_password = snmp.at("auth_password");
    settings.priv_password = snmp.at("priv_password");
    settings.reveal = [](const std::string& stored) { return reveal(stored); };
    settings.allowed_hosts = snmp.at("allowed_hosts");
    settings.oid_root = snmp.at("oid_root");
    settings.boots_file = folder / snmp::ENGINE_BOOTS_FILE;
    return settings;
}

// Disabled and inherited sections count too, so a password that is stored but not in use is also
// redacted.
std::vector<std::string> revealed_secrets(const Sections& sections) {
    std::vector<std::string> secrets;
    for (const auto& [name, section] : sections) {
        for (const std::string_view key : SECRET_KEYS) {
            const auto found = section.find(std::string(key));
            if (found != section.end() && !found->second.empty()) {
                secrets.push_back(reveal(found->second));
            }
        }
    }
    return secrets;
}

}  // namespace tarvel::core::monitoring_settings
