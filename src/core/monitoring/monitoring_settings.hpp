#pragma once
// The monitoring sections SMTP, SNMP and REPORT, kept once machine-wide in
// global/settings.ini and once per client in its user.ini, where each section either
// inherits the general one or overrides it; and METRICS, the monitor service's
// OpenMetrics endpoint, in global/settings.ini only. Validation refusals are ValueError
// with the text an administrator reads.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/snmp_agent.hpp"

namespace tarvel::core::monitoring_settings {

using Section = std::map<std::string, std::string>;
using Sections = std::map<std::string, Section>;

inline constexpr std::array<std::string_view, 3> SECTION_NAMES = {"SMTP", "SNMP", "REPORT"};
// Machine-wide only, without inheritance.
inline constexpr std::string_view METRICS_SECTION = "METRICS";
inline constexpr std::array<std::string_view, 3> SECRET_KEYS = {"password", "auth_password",
                                                                "priv_password"};

// Every key of every section with its default.
const Sections& defaults();

// The three sections of the file, defaults applied; a missing file reads as empty.
// inherit is the file's value, else "false" for a section with keys of its own and
// "true" for a missing or empty one. The general file also gives METRICS.
Sections load(const std::filesystem::path& path);

// What applies to the client: section by section the general one where the client
// inherits, else the client's own. The general file itself gives its own sections.
Sections effective(const std::filesystem::path& client_path,
                   const std::optional<Sections>& loaded = std::nullopt);

// What the client's own service serves: inherited sections are disabled, because the
// monitor service serves them.
Sections local_settings(const std::filesystem::path& client_path);

// The sections completed from the defaults (METRICS only when given); throws
// ValueError at the first test that fails. With decrypt on, the SNMP passwords are
// revealed before their length test.
Sections validate(const Sections& sections, bool decrypt = true, bool ignore_inherited = false);

// Validates (inherited sections unchecked for a client file), then replaces the three
// sections, and METRICS in the general file, under the file's lock; every other
// section stays.
void save(const std::filesystem::path& path, const Sections& sections);

// Refuses an enabled SNMP listener on the address and port of another client's or the
// general listener. client is absent for the general level.
void check_endpoint(const Sections& sections, const std::optional<std::string>& client);

// The agent of a validated SNMP section; its passwords are revealed on the agent's
// thread, and its engine boots are kept in the owner's data folder.
snmp::AgentSettings agent_settings(const Section& snmp, const std::filesystem::path& folder);

// The stored passwords of the sections in clear, for redaction; empty ones are left out.
// Throws what revealing a password raises.
std::vector<std::string> revealed_secrets(const Sections& sections);

// A mail address with no display name, angle brackets or comments around it.
bool is_bare_address(std::string_view text);

}  // namespace tarvel::core::monitoring_settings
