#include "core/clients/service_identity.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/clients/account_registry.hpp"
#include "core/runtime/application_settings.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/edition.hpp"
#include "core/runtime/protected_secret.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/account_identity.hpp"
#include "platforms/base/folder_access.hpp"
#include "platforms/base/process.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

using platform::AccessScope;

constexpr std::string_view ACCOUNT = "account";
// Holds the protected text from protect, which has to go through reveal before it can open a
// logon.
constexpr std::string_view PASSWORD = "password";
// The revision that apply_policy wrote after its last successful configure; absent until then,
// which reads as an empty string and so matches no hash.
constexpr std::string_view APPLIED_REVISION = "applied_revision";
// The legacy client's own subfolders in the machine-wide data folder.
constexpr std::array<std::string_view, 3> LEGACY_FOLDERS{"commands", "logs", "error-events"};
// The folders of the machine-wide data folder that are not the legacy client's.
constexpr std::array<std::string_view, 2> OTHER_FOLDERS{"clients", "global"};

// An empty name counts as LocalSystem, since set_service_account writes that account as an empty
// string. Callers for whom empty means "nothing entered" have to test for it themselves.
bool is_local_system(const std::string& account) {
    return account.empty() || platform::is_local_system(account);
}

// The system manages the password of such an account, so none is asked for: "DOMAIN\svc$" passes
// prove with an empty password.
bool is_managed_account(const std::string& account) {
    return account.ends_with('$');
}

// Looks at the form only: "DOMAIN\svc", ".\svc" and "svc@domain" pass, a bare "svc" does not.
// Whether the account exists is left to prove.
bool names_domain(const std::string& account) {
    return account.find('\\') != std::string::npos || account.find('@') != std::string::npos;
}

// A plain name is a local account, in the form the service manager keeps for one.
std::string with_local_domain(const std::string& account) {
    return names_domain(account) ? account : ".\\" + account;
}

bool same_account(const std::string& a, const std::string& b) {
    return lower_ascii(a) == lower_ascii(b);
}

// A missing key and an empty value look the same here. Where the difference matters, as in
// adopt_existing_account, the code asks contains instead.
std::string value_of(const std::map<std::string, std::string>& section, std::string_view key) {
    const auto it = section.find(std::string(key));
    return it == section.end() ? std::string() : it->second;
}

fs::path client_settings(const ClientId& id) {
    return get_server_data_dir(id) / "user.ini";
}

std::map<std::string, std::string> client_policy(const ClientId& id) {
    return application_settings::read_service(client_settings(id));
}

void write_client_policy(const ClientId& id, const std::map<std::string, std::string>& policy) {
    application_settings::write_service(policy, client_settings(id));
}

// Hashes the protected password as stored, so apply_policy can notice a changed policy without
// revealing anything.
std::string revision(const std::string& account, const std::string& stored_password) {
    return crypto::sha256_hex(account + stored_password);
}

// Proves an account other than LocalSystem: it exists, and unless it is a managed
// account, the password opens a service logon.
void prove(const std::string& account, const std::string& password) {
    platform::lookup_account(account);
    platform::grant_service_logon_right(account);
    if (is_managed_account(account)) {
        return;
    }
    if (password.empty()) {
        throw ValueError(std::string(ENTER_PASSWORD));
    }
    platform::check_service_logon(account, password);
}

// The folders from the data folder's parent up to the machine-wide data folder.
std::vector<fs::path> folders_above(const fs::path& data) {
    const fs::path root = get_server_root();
    std::vector<fs::path> folders;
    for (fs::path above = data.parent_path();; above = above.parent_path()) {
        folders.push_back(above);
        // With a root of R and a data folder of R/clients/a the result is R/clients, then R. The
        // second test ends the walk at the top of the file system, whose parent is itself, should
        // the root never be met.
        if (above == root || above == above.parent_path()) {
            return folders;
        }
    }
}

void grant_traverse(const ClientId& id, const std::string& account) {
    if (id.is_default()) {
        return;
    }
    for (const auto& above : folders_above(get_server_data_dir(id))) {
        platform::grant_access(above, account, AccessScope::Traverse);
    }
}

fs::path upload_root(const ClientId& id) {
    const ConfigFact settings({}, nullptr, get_server_data_dir(id));
    return settings.get_base_path();
}

}  // namespace

ServiceIdentity::ServiceIdentity(ServiceControl control) : control_(std::move(control)) {}

std::string ServiceIdentity::current_account(const ClientId& client) const {
    const std::string account = platform::query_service_config(get_service_name(client)).account;
    return is_local_system(account) ? std::string(LOCAL_SYSTEM) : account;
}

std::string ServiceIdentity::process_account() {
    return platform::process_account();
}

void ServiceIdentity::configure(const ClientId& id, const std::string& account,
                                const std::string& password, bool allow_running) const {
    std::string name = trimmed(account);
    if (is_local_system(name) && !name.empty()) {
        if (!allow_running) {
            require_stopped(id);
        }
        set_service_account(id, "", "");
        return;
    }
    if (name.empty()) {
        throw ValueError(std::string(ENTER_ACCOUNT));
    }
    name = with_local_domain(name);
    if (!allow_running) {
        require_stopped(id);
    }
    prove(name, password);
    grant_client_access(id, name);
    // A managed account's password is the system's own.
    set_service_account(id, name, is_managed_account(name) ? "" : password);
}

ServiceCredentials ServiceIdentity::global_credentials() const {
    const auto policy = application_settings::read_service();
    const std::string account = trimmed(value_of(policy, ACCOUNT));
    if (is_local_system(account)) {
        return {std::string(LOCAL_SYSTEM), ""};
    }
    return {account, reveal(value_of(policy, PASSWORD))};
}

AccountDescription ServiceIdentity::describe(const ClientId& id) const {
    const auto policy = client_policy(id);
    if (!policy.contains(std::string(ACCOUNT)) &&
        control_.query_state(id) != ServiceState::NotInstalled) {
        const std::string current = current_account(id);
        if (!is_local_system(current)) {
            return {current, std::string(SOURCE_CLIENT_EXISTING)};
        }
    }
    const std::string own = trimmed(value_of(policy, ACCOUNT));
    if (!own.empty()) {
        return {own, std::string(SOURCE_CLIENT)};
    }
    return {global_credentials().account, std::string(SOURCE_GENERAL)};
}

void ServiceIdentity::save_global(const std::string& account, const std::string& password) const {
    std::string name = trimmed(account);
    if (name.empty()) {
        name = LOCAL_SYSTEM;
    }
    const auto stored = application_settings::read_service();
    std::string clear = password;
    if (clear.empty() && name == trimmed(value_of(stored, ACCOUNT))) {
        clear = reveal(value_of(stored, PASSWORD));
    }
    if (is_local_system(name)) {
        name = LOCAL_SYSTEM;
        clear.clear();
    } else {
        name = with_local_domain(name);
        prove(name, clear);
    }
    application_settings::write_service(
        {{std::string(ACCOUNT), name}, {std::string(PASSWORD), protect(clear)}});
    log::info("General service account saved: {}", name);

    std::vector<std::string> failed;
    for (const auto& record : AccountRegistry().accounts()) {
        try {
            const ClientId id(record.id);
            if (control_.query_state(id) == ServiceState::NotInstalled) {
                continue;
            }
            const auto policy = client_policy(id);
            if (adopt_existing_account(id, policy) || !trimmed(value_of(policy, ACCOUNT)).empty()) {
                continue;
            }
            configure(id, name, clear, true);
        } catch (const std::exception& e) {
            log::error("Service account of {} not changed ({})", record.id, error_kind(e));
            failed.push_back(record.name);
        }
    }
    if (!failed.empty()) {
        std::string names;
        for (const auto& failure : failed) {
            names += (names.empty() ? "" : ", ") + failure;
        }
        throw ValueError(fmt::format(
            "General policy saved, but the service configuration failed for: {}. Check permissions "
            "and save again.",
            names));
    }
}

void ServiceIdentity::configure_client(const ClientId& id, const std::string& account,
                                       const std::string& password) const {
    const std::string name = trimmed(account);
    auto policy = client_policy(id);
    if (name.empty()) {
        const auto general = global_credentials();
        configure(id, general.account, general.password);
        policy[std::string(ACCOUNT)] = "";
        policy[std::string(PASSWORD)] = "";
    } else {
        std::string clear = password;
        if (clear.empty() && name == trimmed(value_of(policy, ACCOUNT))) {
            clear = reveal(value_of(policy, PASSWORD));
        }
        configure(id, name, clear);
        policy[std::string(ACCOUNT)] = name;
        policy[std::string(PASSWORD)] = protect(clear);
    }
    write_client_policy(id, policy);
    log::info("Service account of {} saved", id.str());
}

void ServiceIdentity::apply_policy(const ClientId& id) const {
    auto policy = client_policy(id);
    if (adopt_existing_account(id, policy)) {
        return;
    }
    const std::string own = trimmed(value_of(policy, ACCOUNT));
    std::string account;
    std::string stored_password;
    if (!own.empty()) {
        account = own;
        stored_password = value_of(policy, PASSWORD);
    } else {
        const auto general = application_settings::read_service();
        account = trimmed(value_of(general, ACCOUNT));
        stored_password = value_of(general, PASSWORD);
    }
    if (account.empty()) {
        account = LOCAL_SYSTEM;
    }
    const std::string wanted = revision(account, stored_password);
    if (same_account(current_account(id), account) &&
        (value_of(policy, APPLIED_REVISION) == wanted || stored_password.empty())) {
        return;
    }
    configure(id, account, reveal(stored_password));
    policy[std::string(ACCOUNT)] = own;
    policy[std::string(APPLIED_REVISION)] = wanted;
    write_client_policy(id, policy);
    log::info("Service account of {} applied: {}", id.str(), account);
}

void ServiceIdentity::release(const ClientId& id) const {
    if (control_.query_state(id) == ServiceState::NotInstalled) {
        return;
    }
    const std::string account = current_account(id);
    if (!is_local_system(account)) {
        revoke_client_access(id, account);
    }
}

// A service that an administrator gave an account by hand before the client had a
// policy keeps it: the account becomes the client's own.
bool ServiceIdentity::adopt_existing_account(const ClientId& id, const Section& policy) const {
    if (policy.contains(std::string(ACCOUNT))) {
        return false;
    }
    const std::string current = current_account(id);
    if (is_local_system(current)) {
        return false;
    }
    write_client_policy(id, {{std::string(ACCOUNT), current}, {std::string(PASSWORD), ""}});
    log::info("Service account of {} adopted: {}", id.str(), current);
    return true;
}

void ServiceIdentity::require_stopped(const ClientId& id) const {
    const ServiceState state = control_.query_state(id);
    if (state == ServiceState::NotInstalled) {
        throw platform::ServiceError(platform::WinError::ServiceDoesNotExist);
    }
    if (state != ServiceState::Stopped) {
        throw ValueError(std::string(STOP_BEFORE_CHANGE));
    }
}

// The previous account loses the access the client gave it. The password goes to the
// service manager, which logs the service on with it where it needs one (Windows).
void ServiceIdentity::set_service_account(const ClientId& id, const std::string& account,
                                          const std::string& password) const {
    const std::string name = get_service_name(id);
    auto config = platform::query_service_config(name);
    if (!is_local_system(config.account) && !same_account(config.account, account)) {
        revoke_client_access(id, config.account);
    }
    config.account = account;
    config.password = password;
    platform::change_service_config(name, config);
    log::info("Service {} runs as {}", name, account.empty() ? LOCAL_SYSTEM : account);
}

// The data folder and the upload root with everything below them; the folders above
// the data folder in the machine-wide data folder only to pass through. The legacy
// client's data folder is the machine-wide data folder: its account gets the files
// directly in it and its own subfolders, never other clients' folders or "global".
void ServiceIdentity::grant_client_access(const ClientId& id, const std::string& account) const {
    const fs::path root = get_server_root();
    const fs::path data = get_server_data_dir(id);
    // Reading the settings makes a missing user.ini, which the grant then includes.
    const fs::path uploads = upload_root(id);
    if (id.is_default()) {
        // Folders made later in the machine-wide data folder would inherit the access.
        for (const std::string_view folder : OTHER_FOLDERS) {
            fs::create_directories(root / utf8_path(folder));
        }
        platform::grant_access(root, account, AccessScope::FilesDirectlyIn);
        for (const std::string_view folder : LEGACY_FOLDERS) {
            fs::create_directories(root / utf8_path(folder));
            platform::grant_access(root / utf8_path(folder), account, AccessScope::Tree);
        }
    } else {
        grant_traverse(id, account);
        platform::grant_access(data, account, AccessScope::Tree);
    }
    fs::create_directories(uploads);
    platform::grant_access(uploads, account, AccessScope::Tree);
}

void ServiceIdentity::revoke_client_access(const ClientId& id, const std::string& account) const {
    const fs::path root = get_server_root();
    const fs::path data = get_server_data_dir(id);
    const auto others = other_clients_of(id, account);
    if (id.is_default()) {
        platform::revoke_access(root, account, AccessScope::FilesDirectlyIn);
        for (const std::string_view folder : LEGACY_FOLDERS) {
            platform::revoke_access(root / utf8_path(folder), account, AccessScope::Tree);
        }
    } else {
        platform::revoke_access(data, account, AccessScope::Tree);
        if (others.empty()) {
            for (const auto& above : folders_above(data)) {
                platform::revoke_access(above, account, AccessScope::Traverse);
            }
        }
    }
    platform::revoke_access(upload_root(id), account, AccessScope::Tree);
    // The account has one entry on each folder above the data folders, which the
    // legacy client's removal took from the account's other clients.
    if (id.is_default()) {
        for (const auto& other : others) {
            grant_traverse(other, account);
        }
    }
}

std::vector<ClientId> ServiceIdentity::other_clients_of(const ClientId& id,
                                                        const std::string& account) const {
    std::vector<ClientId> others;
    for (const auto& record : AccountRegistry().accounts()) {
        const ClientId other(record.id);
        if (other == id || control_.query_state(other) == ServiceState::NotInstalled) {
            continue;
        }
        if (same_account(platform::query_service_config(get_service_name(other)).account,
                         account)) {
            others.push_back(other);
        }
    }
    return others;
}

ServiceControl service_control_with_identity(fs::path program) {
    return ServiceControl(std::move(program),
                          [](const ClientId& client) { ServiceIdentity().apply_policy(client); });
}

void remove_client_service(const ServiceControl& control, const ClientId& client) {
    ServiceIdentity(control).release(client);
    control.remove(client);
}

}  // namespace tarvel::core
