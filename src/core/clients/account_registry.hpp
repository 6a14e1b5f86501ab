#pragma once
// The list of clients this machine serves, and the guard of their folders: no upload
// root or mapped source folder may overlap the protected data folder, another
// client's upload root or an existing mapping, because two owners of one folder would
// upload, import or clean up each other's documents. Nothing is kept in memory: every
// operation reads accounts.json again, and every change holds its lock from the first
// read to the last write, including the per-client user.ini writes (lock order
// accounts.json, then user.ini).
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/client_context.hpp"

namespace tarvel::core {

inline constexpr std::string_view REGISTRY_FILE = "accounts.json";
inline constexpr std::string_view LEGACY_CLIENT_ID = DEFAULT_CLIENT;
inline constexpr std::string_view LEGACY_CLIENT_NAME = "Existing account";
inline constexpr std::string_view NEW_CLIENT_PREFIX = "client-";

struct ClientRecord {
    std::string id;
    // The display name; the identifier stands in for a record without a text name.
    std::string name;

    bool operator==(const ClientRecord&) const = default;
};

// A source folder whose documents the client's importer moves into one of its upload
// folders.
struct FolderMapping {
    std::string id;
    std::string source;
    std::string target;

    bool operator==(const FolderMapping&) const = default;
};

// A malformed accounts.json makes every operation fail ("Unsupported or invalid
// client registry", "Invalid client registry identifiers", "Invalid client
// identifier" or JSONDecodeError) and is never rewritten. Refusals are ValueError with
// the text an administrator reads. The legacy root is the upload base folder of the
// legacy default client as the caller knows it, used while its base_dir is empty.
class AccountRegistry {
  public:
    using RemoveService = std::function<void(const ClientId& client)>;

    // accounts.json in the machine-wide data folder.
    AccountRegistry();

    const std::filesystem::path& path() const { return path_; }

    // The records in creation order; without a registry file only the legacy default
    // client. Reads the published file without the lock.
    std::vector<ClientRecord> accounts() const;
    // The client's record; none when the registry has no such client.
    std::optional<ClientRecord> find(std::string_view id) const;

    // The normalised root, refused when it overlaps the data folder, a client's upload
    // root or a mapped source folder. The caller holds the registry lock when it
    // writes on the strength of the answer.
    std::filesystem::path validate_root(const std::filesystem::path& root,
                                        const std::filesystem::path& legacy_root) const;
    // Registers a new client "client-<16 hex digits>" and writes its user.ini; installs
    // no service.
    ClientRecord add(std::string_view name, const std::filesystem::path& root,
                     const std::filesystem::path& legacy_root,
                     std::string_view language = "en") const;
    // Calls remove_service under the lock, then drops the registration; an error of
    // the callback keeps it. The client's data folder stays for recovery.
    void remove(std::string_view id, const RemoveService& remove_service) const;
    void rename(std::string_view id, std::string_view new_name) const;
    // Maps a source folder to one of the client's import targets.
    void add_folder(std::string_view id, const std::filesystem::path& source,
                    std::string_view target, const std::filesystem::path& legacy_root) const;
    // Drops the mappings with this identifier; an unknown one changes nothing.
    void remove_folder(std::string_view id, std::string_view mapping_id) const;
    // The client's mappings as its user.ini holds them now, in their order; entries
    // that are no mapping are left out. Throws JSONDecodeError for a list that does not
    // parse.
    std::vector<FolderMapping> folder_mappings(std::string_view id) const;

  private:
    std::filesystem::path path_;
};

}  // namespace tarvel::core
