/*
 * Keeps the client list in accounts.json and each client's folders in that client's user.ini, and
 * refuses folders that overlap ones already in use. Reads go through read_records, which checks
 * the whole list before a caller sees any of it. Changes take the registry lock, read, check, then
 * write, so a refusal leaves the files as they were. Records travel as JSON rather than as
 * ClientRecord, so fields unknown to this code survive a rewrite. Overlap checks compare a new
 * folder with the upload root and mapped sources in each registered client's stored settings.
 */
#include "core/clients/account_registry.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/folder_paths.hpp"
#include "core/runtime/ini.hpp"
#include "core/upload/upload_folders.hpp"
#include "crypto/crypto.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view DIRECTORIES = "DIRECTORIES";
constexpr std::string_view MAPPINGS_KEY = "folder_mappings";
constexpr std::size_t NEW_CLIENT_HEX_DIGITS = 16;

// Drops the hyphens from the usual 36-character UUID text, which leaves 32 hex digits.
std::string uuid_hex() {
    std::string hex = crypto::uuid4();
    hex.erase(std::remove(hex.begin(), hex.end(), '-'), hex.end());
    return hex;
}

// Expects a record that read_records has passed: operator[] on a const object requires the "id"
// key to exist, and get needs it to be text.
ClientRecord record_of(const json& stored) {
    ClientRecord record{stored["id"].get<std::string>(), {}};
    const auto name = stored.find("name");
    record.name = name != stored.end() && name->is_string() ? name->get<std::string>() : record.id;
    return record;
}

json legacy_record() {
    return {{"id", LEGACY_CLIENT_ID}, {"name", LEGACY_CLIENT_NAME}};
}

// The records as stored, further fields included; every identifier checked, so a
// malformed file stops an operation before it could be rewritten.
json read_records(const fs::path& path) {
    if (!fs::exists(path)) {
        // A missing file is a valid state, not an error. The legacy client exists in memory alone
        // until a change writes the list back, which then stores this record as well.
        return json::array({legacy_record()});
    }
    const json registry = parse_json(read_text(path), path_text(path));
    // For a document that is no object, end() stands for "not found", so one condition below
    // covers a wrong top-level type, a missing key and a wrong value type. A version written as
    // 1.0 is refused too, because it is not stored as an integer.
    const auto version = registry.is_object() ? registry.find("version") : registry.end();
    const auto accounts = registry.is_object() ? registry.find("accounts") : registry.end();
    if (version == registry.end() || !version->is_number_integer() || *version != 1 ||
        accounts == registry.end() || !accounts->is_array()) {
        throw ValueError("Unsupported or invalid client registry");
    }
    std::set<std::string> seen;
    for (const auto& record : *accounts) {
        const auto id = record.is_object() ? record.find("id") : record.end();
        if (id == record.end() || !id->is_string()) {
            throw ValueError("Invalid client identifier");
        }
        // insert reports false when the identifier is already in the set. Duplicates are refused
        // because find_record stops at the first match, so a second record with the same
        // identifier could never be renamed or removed.
        if (!seen.insert(ClientId(id->get<std::string>()).str()).second) {
            throw ValueError("Invalid client registry identifiers");
        }
    }
    return *accounts;
}

// Replaces the whole list, so callers hold the registry lock from their read up to this call;
// otherwise a change made in between would be lost.
void write_records(const fs::path& path, const json& records) {
    write_json(path, json{{"version", 1}, {"accounts", records}});
}

// Gives an iterator into the caller's array. Adding or erasing records can invalidate it, so use
// it before the array changes.
json::iterator find_record(json& records, std::string_view id) {
    return std::find_if(records.begin(), records.end(),
                        [&](const json& record) { return record["id"] == id; });
}

// Building a ClientId first means the identifier takes the same route to a folder name here as in
// client_config.
fs::path user_ini(std::string_view id) {
    return get_server_data_dir(ClientId(id)) / USER_CONFIG_FILE_NAME;
}

// The client's user.ini as it is on disk; empty when the file is missing.
IniDocument stored_settings(std::string_view id) {
    const fs::path file = user_ini(id);
    return fs::exists(file) ? IniDocument::load(file) : IniDocument{};
}

// A missing or blank value counts as an empty list, and so does valid JSON of another type, such
// as {}. Text that does not parse still throws, with the key name as the source in the message.
json parse_mappings(const std::optional<std::string>& text) {
    const std::string value = trimmed(text.value_or(""));
    json mappings = parse_json(value.empty() ? "[]" : value, MAPPINGS_KEY);
    return mappings.is_array() ? mappings : json::array();
}

// The client's upload root as its settings hold it; the legacy root stands in for
// the legacy default client's empty base_dir. Empty when none is known.
std::string upload_root(const ClientRecord& client, const IniDocument& settings,
                        const fs::path& legacy_root) {
    // A base_dir made up of blanks counts as unset. For any client but the legacy one the result
    // then stays empty, and callers skip the overlap test for it.
    std::string root = trimmed(settings.get(DIRECTORIES, "base_dir").value_or(""));
    if (root.empty() && client.id == LEGACY_CLIENT_ID) {
        root = path_text(legacy_root);
    }
    return root;
}

// The mapped source folders of the client, as stored.
std::vector<std::string> mapped_sources(const IniDocument& settings) {
    std::vector<std::string> sources;
    for (const auto& mapping : parse_mappings(settings.get(DIRECTORIES, MAPPINGS_KEY))) {
        // Entries that are no object, or whose source is not text, are passed over, so one odd
        // entry does not stop the check of the others.
        const auto source = mapping.is_object() ? mapping.find("source") : mapping.end();
        if (source != mapping.end() && source->is_string()) {
            sources.push_back(source->get<std::string>());
        }
    }
    return sources;
}

// The cast matters where char is signed: the first UTF-8 byte of "é", 0xC3, would be -61 there and
// count as a control character, so accented names would be refused.
bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 32; });
}

// The new client's user.ini: only the keys the registry owns; loading the settings
// fills in the rest.
IniDocument new_client_settings(const fs::path& root, std::string_view language) {
    IniDocument settings;
    settings.set("AUTH", "oauth_token", "");
    settings.set("AUTH", "email", "");
    settings.set("AUTH", "profileTimeStamp", "");
    settings.set(DIRECTORIES, "base_dir", path_text(root));
    settings.set(DIRECTORIES, MAPPINGS_KEY, "[]");
    settings.set("SETTINGS", "language", language);
    settings.set("SERVICE", "account", "");
    return settings;
}

ConfigFact client_config(const ClientId& id) {
    return ConfigFact({}, nullptr, get_server_data_dir(id));
}

}  // namespace

AccountRegistry::AccountRegistry() : path_(get_server_root() / REGISTRY_FILE) {}

std::vector<ClientRecord> AccountRegistry::accounts() const {
    std::vector<ClientRecord> records;
    for (const auto& stored : read_records(path_)) {
        records.push_back(record_of(stored));
    }
    return records;
}

// The loop variable is not const so that the match can be moved out of the temporary vector, which
// is discarded on return anyway.
std::optional<ClientRecord> AccountRegistry::find(std::string_view id) const {
    for (auto& record : accounts()) {
        if (record.id == id) {
            return std::move(record);
        }
    }
    return std::nullopt;
}

// Normalises first, so the comparisons and the returned path use the same form. The registry and
// each client's user.ini are read afresh here, which is why the answer holds only as long as the
// caller keeps others from changing them.
fs::path AccountRegistry::validate_root(const fs::path& root, const fs::path& legacy_root) const {
    const fs::path candidate = normalized(root);
    if (overlaps(candidate, get_server_root())) {
        throw ValueError("Upload folders cannot overlap the protected settings folder.");
    }
    for (const auto& client : accounts()) {
        const IniDocument settings = stored_settings(client.id);
        const std::string other = upload_root(client, settings, legacy_root);
        if (!other.empty() && overlaps(other, candidate)) {
            throw ValueError(fmt::format("Upload folder overlaps client {}.", client.name));
        }
        for (const auto& source : mapped_sources(settings)) {
            if (overlaps(source, candidate)) {
                throw ValueError("Upload folder overlaps an existing source folder.");
            }
        }
    }
    return candidate;
}

ClientRecord AccountRegistry::add(std::string_view name, const fs::path& root,
                                  const fs::path& legacy_root, std::string_view language) const {
    const std::string display_name = trimmed(name);
    if (display_name.empty()) {
        throw ValueError("Enter a client name.");
    }
    // Taken before the first read: two clients added at once could otherwise both pass the overlap
    // check against the old list and end up sharing a folder.
    const auto lock = storage_lock(path_);
    json records = read_records(path_);
    const fs::path new_root = validate_root(root, legacy_root);
    const bool has_legacy = find_record(records, LEGACY_CLIENT_ID) != records.end();
    // This path and the new settings are worked out before anything is written, so an error in
    // either leaves the disk untouched.
    const fs::path recorded_legacy_root = has_legacy ? normalized(legacy_root) : fs::path{};
    const IniDocument settings = new_client_settings(new_root, language);

    // Once other clients exist, the legacy default client's folder must be on record
    // rather than implied by whatever the caller passes next time.
    if (has_legacy) {
        ConfigFact legacy = client_config(ClientId(LEGACY_CLIENT_ID));
        legacy.set(DIRECTORIES, "base_dir", path_text(recorded_legacy_root));
        legacy.save_config();
    }
    // The identifier takes the first 16 of the 32 digits: 0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f0
    // gives client-0f1e2d3c4b5a4978.
    const ClientRecord client{
        std::string(NEW_CLIENT_PREFIX) + uuid_hex().substr(0, NEW_CLIENT_HEX_DIGITS), display_name};
    const fs::path file = user_ini(client.id);
    {
        // Taken inside the registry lock, in the fixed order of accounts.json before user.ini; the
        // reverse order elsewhere could deadlock. The settings are written before the client is
        // listed, so a failure in between leaves an unlisted folder, not a listed client without
        // settings.
        const auto settings_lock = storage_lock(file);
        atomic_write(file, [&](std::ostream& out) { out << settings.to_string(); });
    }
    records.push_back({{"id", client.id}, {"name", client.name}});
    write_records(path_, records);
    log::info("Client registered: {}", client.id);
    return client;
}

void AccountRegistry::remove(std::string_view id, const RemoveService& remove_service) const {
    const ClientId checked(id);
    const auto lock = storage_lock(path_);
    json records = read_records(path_);
    const auto record = find_record(records, checked.str());
    if (record == records.end()) {
        throw ValueError("This client no longer exists.");
    }
    // Runs after the client is known to exist and before the list changes. The iterator found
    // above stays valid, because the callback has no access to this local array.
    remove_service(checked);
    records.erase(record);
    write_records(path_, records);
    log::info("Client registration removed: {}", checked.str());
}

// Changes the name inside the stored record, so its position, identifier and further fields stay.
// The name is trimmed before the checks, so a trailing line break is dropped while one in the
// middle is refused.
void AccountRegistry::rename(std::string_view id, std::string_view new_name) const {
    const std::string name = trimmed(new_name);
    if (name.empty() || has_control_character(name)) {
        throw ValueError("Enter a client name without control characters.");
    }
    const auto lock = storage_lock(path_);
    json records = read_records(path_);
    const auto record = find_record(records, id);
    if (record == records.end()) {
        throw ValueError("Unknown client.");
    }
    (*record)["name"] = name;
    write_records(path_, records);
}

void AccountRegistry::add_folder(std::string_view id, const fs::path& source,
                                 std::string_view target, const fs::path& legacy_root) const {
    const ClientId checked(id);
    // The cleaned target must equal one of the client's import targets exactly, and this cleaned
    // form is also what gets stored.
    const std::string relative = safe_relative(target);
    const fs::path folder = normalized(source);

    const auto lock = storage_lock(path_);
    // A malformed registry refuses the change before the client's settings (and with
    // them its upload root) are touched.
    const auto clients = accounts();
    ConfigFact settings = client_config(checked);
    const auto targets = import_targets(settings);
    if (std::find(targets.begin(), targets.end(), relative) == targets.end()) {
        throw ValueError("Choose a standard upload folder.");
    }
    // The loop includes the client being changed, so it can neither import from its own upload
    // root nor map the same source twice. Both would otherwise have two owners for one folder.
    for (const auto& client : clients) {
        const IniDocument stored = stored_settings(client.id);
        const std::string root = upload_root(client, stored, legacy_root);
        if (!root.empty() && overlaps(root, folder)) {
            throw ValueError("A source folder cannot overlap any client upload root.");
        }
        for (const auto& mapped : mapped_sources(stored)) {
            if (overlaps(mapped, folder)) {
                throw ValueError("This source overlaps an existing folder mapping.");
            }
        }
    }
    if (overlaps(folder, get_server_root())) {
        throw ValueError("Cannot import from the protected settings folder.");
    }
    // Read from the settings object that is saved below, so the new entry joins the existing ones
    // and the other settings are saved along with it.
    json mappings = parse_mappings(settings.config.get(DIRECTORIES, MAPPINGS_KEY));
    mappings.push_back({{"id", uuid_hex()}, {"source", path_text(folder)}, {"target", relative}});
    settings.set(DIRECTORIES, MAPPINGS_KEY, mappings.dump(-1, ' ', true));
    settings.save_config();
    log::info("Folder mapping added for client {}", checked.str());
}

void AccountRegistry::remove_folder(std::string_view id, std::string_view mapping_id) const {
    const ClientId checked(id);
    const auto lock = storage_lock(path_);
    // Only to refuse the change while the registry is malformed.
    (void)read_records(path_);
    ConfigFact settings = client_config(checked);
    const json mappings = parse_mappings(settings.config.get(DIRECTORIES, MAPPINGS_KEY));
    json kept = json::array();
    for (const auto& mapping : mappings) {
        const auto mapped_id = mapping.is_object() ? mapping.find("id") : mapping.end();
        // Entries without an identifier, or that are no object, are kept as they are; just those
        // whose identifier equals mapping_id are left out.
        if (mapped_id == mapping.end() || *mapped_id != mapping_id) {
            kept.push_back(mapping);
        }
    }
    // Equal sizes mean nothing matched, so user.ini is not rewritten and no removal is logged.
    if (kept.size() == mappings.size()) {
        return;
    }
    settings.set(DIRECTORIES, MAPPINGS_KEY, kept.dump(-1, ' ', true));
    settings.save_config();
    log::info("Folder mapping removed for client {}", checked.str());
}

// Takes no lock and reads user.ini directly, so a client without that file has an empty list.
std::vector<FolderMapping> AccountRegistry::folder_mappings(std::string_view id) const {
    const IniDocument settings = stored_settings(ClientId(id).str());
    std::vector<FolderMapping> mappings;
    for (const auto& mapping : parse_mappings(settings.get(DIRECTORIES, MAPPINGS_KEY))) {
        if (!mapping.is_object()) {
            continue;
        }
        // A missing key and a value that is not text both become an empty string, so get never
        // meets a wrong type.
        const auto text = [&mapping](const char* key) {
            const auto value = mapping.find(key);
            return value != mapping.end() && value->is_string() ? value->get<std::string>()
                                                                : std::string();
        };
        // An identifier and a source are required, the target is not: {"id": "a", "source": "/in"}
        // is returned with an empty target.
        if (!text("id").empty() && !text("source").empty()) {
            mappings.push_back({text("id"), text("source"), text("target")});
        }
    }
    return mappings;
}

}  // namespace tarvel::core
