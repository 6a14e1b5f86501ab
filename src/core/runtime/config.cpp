#include "core/runtime/config.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <regex>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/constants.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/protected_secret.hpp"
#include "core/runtime/utils.hpp"
#include "platforms/base/process.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace {

constexpr std::string_view AUTH = "AUTH";
constexpr std::string_view DIRECTORIES = "DIRECTORIES";
constexpr std::string_view SETTINGS = "SETTINGS";
constexpr std::string_view TOKEN_KEY = "oauth_token";
constexpr std::string_view LAST_CHECK_FORMAT = "%Y-%m-%d %H:%M:%S";
constexpr std::string_view DEFAULT_BACKEND_URL = "https://api.brovik.example/uploadservicetest";
// Longer than the default check interval of 5 days, so with that interval an unreadable last check
// makes an update check due.
constexpr auto LAST_CHECK_WHEN_UNKNOWN = std::chrono::days(20);

// An empty value here means that the key must exist but may stay blank.
struct Default {
    std::string_view section;
    std::string_view key;
    std::string_view value;
};

// The count must match the list: with a larger one, the remaining entries would have empty section
// and key names, and fill_defaults would still work through them.
constexpr std::array<Default, 19> DEFAULTS{{
    {AUTH, "batch_size", "20"},
    {AUTH, "oauth_token", ""},
    {AUTH, "email", ""},
    {AUTH, "profiletimestamp", ""},
    {DIRECTORIES, "base_dir", ""},
    {DIRECTORIES, "source_dirs", ""},
    {DIRECTORIES, "temp_dir_name", TEMP_DIR_NAME},
    {DIRECTORIES, "backup_dir_name", BACKUP_DIR_NAME},
    {SETTINGS, "days_to_keep_backup", "90"},
    {SETTINGS, "upload_timeout", "1800"},
    {SETTINGS, "upload_interval_minutes", "1"},
    {SETTINGS, "language", "en"},
    {SETTINGS, "upload_url", DEFAULT_BACKEND_URL},
    {SETTINGS, "update_url", DEFAULT_BACKEND_URL},
    {SETTINGS, "update_check_interval_days", "5"},
    {SETTINGS, "last_check", ""},
    {SETTINGS, "skip_ssl_verify", "false"},
    {SETTINGS, "schedule_enabled", "true"},
    {SETTINGS, "auth_reprompt_interval", AUTH_REPROMPT_DEFAULT},
}};

// The sections whose keys this object writes back, in the order new sections are added.
constexpr std::array<std::string_view, 5> WRITABLE_SECTIONS{AUTH, "SMTP", "SNMP", DIRECTORIES,
                                                            SETTINGS};

bool is_writable(std::string_view section, std::string_view key) {
    static constexpr std::array<std::string_view, 3> directories{"base_dir", "source_dirs",
                                                                 "folder_mappings"};
    static constexpr std::array<std::string_view, 5> settings{
        "language", "last_check", "schedule_enabled", "auth_reprompt_interval",
        "upload_interval_minutes"};
    if (section == DIRECTORIES) {
        return std::find(directories.begin(), directories.end(), key) != directories.end();
    }
    if (section == SETTINGS) {
        return std::find(settings.begin(), settings.end(), key) != settings.end();
    }
    return section == AUTH || section == "SMTP" || section == "SNMP";
}

// Text that is neither true nor false gives no value, which lets each caller choose: get_bool
// throws, env_is_on takes it as off. Blanks are not trimmed here.
std::optional<bool> parse_truth(std::string_view text) {
    const std::string value = lower_ascii(text);
    if (value == "1" || value == "yes" || value == "true" || value == "on") {
        return true;
    }
    if (value == "0" || value == "no" || value == "false" || value == "off") {
        return false;
    }
    return std::nullopt;
}

bool env_is_on(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && parse_truth(value).value_or(false);
}

bool detect_dev_mode() {
    if (env_is_on("TARVEL_DEV_MODE") || env_is_on("DEV_MODE")) {
        return true;
    }
    const auto arguments = platform::process_arguments();
    // The first argument is the program itself and is skipped; the check for an empty list keeps
    // the iterator from moving past the end.
    return std::any_of(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                       [](const std::string& a) { return a == "--dev" || a == "--development"; });
}

bool is_protected(std::string_view value) {
    return value.starts_with(PROTECTED_PREFIX);
}

// The stored token as every reader of the settings sees it.
void reveal_token(IniDocument& doc) {
    // A token without the protection prefix is left as it is, so this may run on any document,
    // including one already revealed.
    if (const auto token = doc.get(AUTH, TOKEN_KEY); token && is_protected(*token)) {
        doc.set(AUTH, TOKEN_KEY, reveal(*token));
    }
}

// Reads the text as local time and accepts single digits for all parts but the year, such as
// "2024-3-5 7:05:00". Blank text does not match and throws.
std::chrono::system_clock::time_point parse_local_time(const std::string& text) {
    static const std::regex pattern(R"((\d{4})-(\d{1,2})-(\d{1,2}) (\d{1,2}):(\d{1,2}):(\d{1,2}))");
    std::smatch m;
    const auto number = [&](int i) { return std::stoi(m[i].str()); };
    const auto mismatch = [&] {
        return ValueError(
            fmt::format("time data '{}' does not match format '{}'", text, LAST_CHECK_FORMAT));
    };
    if (!std::regex_match(text, m, pattern)) {
        throw mismatch();
    }
    const std::chrono::year_month_day date{std::chrono::year(number(1)),
                                           std::chrono::month(static_cast<unsigned>(number(2))),
                                           std::chrono::day(static_cast<unsigned>(number(3)))};
    // The pattern checks only the number of digits. "2024-02-30 10:00:00" passes it and is refused
    // here because that day does not exist.
    if (!date.ok() || number(4) > 23 || number(5) > 59 || number(6) > 59) {
        throw mismatch();
    }
    return platform::from_local(std::chrono::local_days{date} + std::chrono::hours(number(4)) +
                                std::chrono::minutes(number(5)) + std::chrono::seconds(number(6)));
}

fs::path find_template_folder() {
    const fs::path external = platform::executable_path().parent_path() / "core";
    std::error_code ec;
    if (fs::is_regular_file(external / "config.ini", ec)) {
        log::info("Using external config directory: {}", path_text(external));
        return external;
    }
    const fs::path bundled = Utils::resolve_runtime_path({"resources", "core"});
    log::info("Using bundled config directory: {}", path_text(bundled));
    return bundled;
}

fs::path find_settings_folder(const std::optional<fs::path>& given,
                              const platform::PlatformManager& manager) {
    if (given) {
        return *given;
    }
    try {
        return manager.get_user_config_dir(true, APP_NAME);
    } catch (const std::exception&) {
        throw OSError("Cannot access the client settings directory");
    }
}

// The folder's name when it lies directly in "clients" of the machine-wide data folder.
std::string client_of(const fs::path& settings_folder) {
    fs::path folder = fs::weakly_canonical(settings_folder);
    if (folder.filename().empty()) {
        folder = folder.parent_path();
    }
    if (folder.parent_path() == fs::weakly_canonical(get_server_root() / "clients")) {
        return ClientId(path_text(folder.filename())).str();
    }
    return "default";
}

}  // namespace

fs::path settings_template_file() {
    return find_template_folder() / "config.ini";
}

ConfigFact::ConfigFact(TranslateFn translate, std::shared_ptr<platform::PlatformManager> manager,
                       std::optional<fs::path> settings_dir)
    : platform_manager(manager ? std::move(manager)
                               : std::shared_ptr<platform::PlatformManager>(
                                     platform::PlatformFactory::create_platform_manager([] {
                                         return get_server_data_dir(ClientId::from_environment());
                                     }))),
      translate_(std::move(translate)) {
    config_file = settings_template_file();
    const fs::path settings_folder = find_settings_folder(settings_dir, *platform_manager);
    user_config_file = settings_folder / USER_CONFIG_FILE_NAME;
    server_client_id = client_of(settings_folder);
    load_config();
    setup_localization();
}

// The fallback stands in for a missing key only; a key that is present but blank gives an empty
// string.
std::string ConfigFact::get(std::string_view section, std::string_view key,
                            std::string_view fallback) const {
    const auto value = config.get(section, key);
    return value ? trimmed(*value) : std::string(fallback);
}

bool ConfigFact::get_bool(std::string_view section, std::string_view key, bool fallback) const {
    const auto value = config.get(section, key);
    if (!value) {
        return fallback;
    }
    if (const auto truth = parse_truth(trimmed(*value))) {
        return *truth;
    }
    // A blank value ends here too, because the fallback covers only a missing key.
    throw ValueError(fmt::format("Not a boolean: {}", *value));
}

int ConfigFact::get_int(std::string_view section, std::string_view key, int fallback) const {
    const auto value = config.get(section, key);
    if (!value) {
        return fallback;
    }
    const std::string text = trimmed(*value);
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // The number must fill the whole text: "30 min", "+5", a blank value and a number too large
    // for int all throw.
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw ValueError(fmt::format("Not an integer: {}", *value));
    }
    return number;
}

// Changes memory only; the value reaches the disk with the next save_config, and only if
// is_writable admits its key.
void ConfigFact::set(std::string_view section, std::string_view key, std::string_view value) {
    config.set(section, key, value);
}

// Everything is read before anything is replaced: a user.ini that cannot be read leaves
// the settings as they were, rather than the templates' built-in values without the
// client's own.
void ConfigFact::load_config() {
    IniDocument loaded;
    const fs::path settings_folder = user_config_file.parent_path();
    if (!fs::is_directory(settings_folder)) {
        fs::create_directories(settings_folder);
        log::info("Created user config directory: {}", path_text(settings_folder));
    }
    is_dev_mode = detect_dev_mode();

    const fs::path templates = config_file.parent_path();
    const std::vector<fs::path> files =
        is_dev_mode
            ? std::vector<fs::path>{templates / "config_dev.ini", user_config_file}
            : std::vector<fs::path>{templates / "config_prod.ini", config_file, user_config_file};
    std::vector<std::string> names;
    for (const auto& file : files) {
        if (fs::is_regular_file(file)) {
            loaded.merge(IniDocument::load(file));
            names.push_back(path_text(file.filename()));
        }
    }
    log::info("Config files loaded: {}", fmt::join(names, ", "));
    if (!fs::is_regular_file(user_config_file)) {
        create_user_config(loaded);
        loaded.merge(IniDocument::load(user_config_file));
    }
    const auto token = loaded.get(AUTH, TOKEN_KEY).value_or("");
    reveal_token(loaded);
    config = std::move(loaded);
    snapshot_ = writable_values();
    const bool clear_token = !token.empty() && !is_protected(token);
    if (clear_token) {
        // A token found in the clear is written back protected now rather than at its
        // next change, so the secret does not stay readable on disk.
        snapshot_[std::string(AUTH)].erase(std::string(TOKEN_KEY));
    }
    complete_and_save(clear_token);
    log::info("Configuration loaded successfully.");
}

void ConfigFact::create_user_config(const IniDocument& templates) const {
    const auto lock = storage_lock(user_config_file);
    if (fs::exists(user_config_file)) {
        return;
    }
    IniDocument fresh;
    IniSection& auth = fresh.section(AUTH);
    if (const IniSection* from_templates = templates.find(AUTH)) {
        auth = *from_templates;
    }
    auth.set("profileTimeStamp", "");
    atomic_write(user_config_file, [&](std::ostream& out) { out << fresh.to_string(); });
    log::info("Created user config file: {}", path_text(user_config_file));
}

void ConfigFact::validate_config() {
    complete_and_save(false);
}

// Fills in the defaults and saves them, together with a token to be protected, in one
// save; a failed save is only logged and is tried again at the next save.
void ConfigFact::complete_and_save(bool protect_token) {
    for (const auto section : {AUTH, DIRECTORIES, SETTINGS}) {
        if (!config.has_section(section)) {
            log::warning("[config] Missing section [{}] \u2013 creating defaults", section);
        }
    }
    // fill_defaults must stand first: with the operands swapped, a token to protect would end the
    // test early and the defaults would not be filled in.
    if (!fill_defaults() && !protect_token) {
        return;
    }
    try {
        // When only keys that are not writable were filled in, save_config finds no changes and
        // does not rewrite the file.
        save_config();
    } catch (const std::exception& e) {
        // For a token only the kind of error is logged, not its message.
        if (protect_token) {
            log::warning("Failed protecting the stored sign-in token: {}", error_kind(e));
        } else {
            log::warning("Failed persisting default config: {}", e.what());
        }
    }
}

bool ConfigFact::fill_defaults() {
    bool changed = false;
    for (const auto& entry : DEFAULTS) {
        const auto value = config.get(entry.section, entry.key);
        // A blank value is replaced only where the default has text. A blank base_dir therefore
        // stays, and does not report a change on every call.
        if (!value || (value->empty() && !entry.value.empty())) {
            config.set(entry.section, entry.key, entry.value);
            changed = true;
        }
    }
    return changed;
}

// Provides the baseline for changed_values. It is taken from the revealed settings, so the token
// is compared in its readable form and not in its protected one.
std::map<std::string, std::map<std::string, std::string>> ConfigFact::writable_values() const {
    std::map<std::string, std::map<std::string, std::string>> values;
    for (const auto section_name : WRITABLE_SECTIONS) {
        if (const IniSection* section = config.find(section_name)) {
            for (const auto& [key, value] : section->entries()) {
                if (is_writable(section_name, key)) {
                    values[std::string(section_name)][key] = value;
                }
            }
        }
    }
    return values;
}

// Compares the settings in memory with the snapshot. Only keys that exist in memory are visited,
// so a key removed there is not reported and stays in user.ini.
std::vector<ConfigFact::Change> ConfigFact::changed_values() const {
    std::vector<Change> changes;
    for (const auto section_name : WRITABLE_SECTIONS) {
        const IniSection* section = config.find(section_name);
        if (section == nullptr) {
            continue;
        }
        const auto saved = snapshot_.find(std::string(section_name));
        for (const auto& [key, value] : section->entries()) {
            if (!is_writable(section_name, key)) {
                continue;
            }
            // A key the snapshot does not know counts as changed; testing this first also keeps
            // the lookups below from failing.
            const bool known = saved != snapshot_.end() && saved->second.contains(key);
            if (!known || saved->second.at(key) != value) {
                changes.push_back({std::string(section_name), key, value});
            }
        }
    }
    return changes;
}

// Saves by key, not by file. If this process changed "language" while another saved a new
// "base_dir", the file read under the lock has the new folder, only the language is set in it, and
// take_in then brings the folder into memory. When both changed the same key, this process's value
// is the one written.
void ConfigFact::save_config() {
    const auto changes = changed_values();
    // Rewriting an unchanged file would only move its modification time, which other
    // processes watch to reload; the disk state is still taken in.
    if (changes.empty()) {
        // With no changes pending, memory holds no unsaved writable value that the merge could
        // overwrite.
        if (fs::exists(user_config_file)) {
            take_in(IniDocument::load(user_config_file));
        }
        return;
    }
    {
        const auto lock = storage_lock(user_config_file);
        // Read again under the lock, since the file may have changed since the last load or save.
        IniDocument disk =
            fs::exists(user_config_file) ? IniDocument::load(user_config_file) : IniDocument{};
        for (const auto& change : changes) {
            const bool token = change.section == AUTH && change.key == TOKEN_KEY;
            // The token is protected in the copy for the disk only; the one in memory stays
            // readable.
            disk.set(change.section, change.key, token ? protect(change.value) : change.value);
        }
        atomic_write(user_config_file, [&](std::ostream& out) { out << disk.to_string(); });
        // Reached only after the write has succeeded. If the write throws, the snapshot is still
        // the old one, and the same changes are found again at the next save.
        take_in(std::move(disk));
    }
    log::info("User configuration saved successfully.");
}

// Values other processes saved come in; blanks on disk keep their defaults in memory,
// as after a load.
void ConfigFact::take_in(IniDocument disk) {
    // Revealed before the merge; otherwise the protected text would replace the readable token in
    // memory.
    reveal_token(disk);
    config.merge(disk);
    // Must come before fill_defaults. If "language" is blank on disk, the snapshot records the
    // blank and memory then gets "en", so the next save sees a difference and writes it.
    snapshot_ = writable_values();
    fill_defaults();
}

void ConfigFact::set_language(std::string_view code) {
    set(SETTINGS, "language", code);
    if (localizer) {
        localizer->set_language(code);
    }
    // Unlike in complete_and_save, an exception from the save reaches the caller.
    save_config();
    log::info("Language changed to: {}", code);
}

std::vector<std::string> ConfigFact::get_available_languages() const {
    return localizer ? localizer->get_available_languages() : std::vector<std::string>{"en"};
}

// The default for last_check is blank, which cannot be parsed, so before the first recorded check
// this logs an error and gives a time 20 days ago.
std::chrono::system_clock::time_point ConfigFact::get_last_check() const {
    try {
        return parse_local_time(get(SETTINGS, "last_check"));
    } catch (const std::exception& e) {
        log::error("Error reading last_check from config: {}", e.what());
        return std::chrono::system_clock::now() - LAST_CHECK_WHEN_UNKNOWN;
    }
}

// The interval must be exceeded: with 5 days, a check made 6 days ago allows the next one and a
// check made 4 days ago does not. An interval that is no integer throws ValueError.
bool ConfigFact::can_update() const {
    const auto interval = std::chrono::days(get_int(SETTINGS, "update_check_interval_days", 5));
    return std::chrono::system_clock::now() - get_last_check() > interval;
}

void ConfigFact::set_last_check() {
    // parse_local_time reads this text back as local time, so its form has to stay within that
    // pattern.
    const std::string now = format_timestamp(platform::to_local(std::chrono::system_clock::now()));
    set(SETTINGS, "last_check", now);
    save_config();
    log::info("last_check updated: {}", now);
}

// The setting says when to skip, so the answer is its opposite. Development mode turns
// verification off whatever the setting says.
bool ConfigFact::requests_verify() const {
    if (is_dev_mode) {
        return false;
    }
    try {
        return !get_bool(SETTINGS, "skip_ssl_verify", false);
    } catch (const ValueError&) {
        // A value that cannot be read as true or false leaves verification on.
        return true;
    }
}

fs::path ConfigFact::get_base_path() const {
    const auto base_dir = config.get(DIRECTORIES, "base_dir");
    // A missing key and a blank one are passed on differently, as no value and as an empty string.
    if (!base_dir) {
        return platform_manager->resolve_upload_path(std::nullopt);
    }
    const std::string value = trimmed(*base_dir);
    return platform_manager->resolve_upload_path(value);
}

void ConfigFact::setup_localization() {
    std::string language = get(SETTINGS, "language", "en");
    // The fallback given to get covers only a missing key, so a blank language needs its own
    // replacement.
    if (language.empty()) {
        language = "en";
    }
    localizer = std::make_unique<LocalizationManager>(language);
    log::info("Localization initialized for language: {}", language);
}

// The function given to the constructor goes before the localizer. With neither, the fallback text
// is returned, or the key itself when the fallback is empty.
std::string ConfigFact::translate(std::string_view key, std::string_view fallback) const {
    if (translate_) {
        return translate_(key, fallback);
    }
    if (localizer) {
        return localizer->translate(key, fallback);
    }
    return std::string(fallback.empty() ? key : fallback);
}

}  // namespace tarvel::core
