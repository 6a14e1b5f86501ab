#pragma once
// The categories below a client's "Upload Folders" are decided centrally by a folder
// catalogue that the maker publishes. This keeps the accepted list per client,
// creates the listed folders and removes emptied ones, using only operations that
// remove empty folders: a file is never deleted and a symbolic link never followed.
#include <array>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/data_layout.hpp"
#include "platforms/base/folder_tree.hpp"

namespace tarvel::core {

class ConfigFact;

inline constexpr std::string_view CATALOG_ROOT_NAME = UPLOAD_FOLDERS_DIR_NAME;
inline constexpr std::string_view CATALOG_PATH = "/software/Tarvel_Upload_Folders.txt";
inline constexpr std::string_view CATALOG_HEADER = "Tarvel_Upload_Folders:";
inline constexpr std::string_view CATALOG_STATE_FILE = "upload-folders.json";
inline constexpr std::size_t MAX_CATALOG_BYTES = 131072;
inline constexpr std::size_t MAX_CATALOG_FOLDERS = 1000;

// Applies until a catalogue has been stored.
inline constexpr std::array<std::string_view, 15> FALLBACK_FOLDERS{
    "Distribution",
    "Distribution-Cache",
    "E-mail",
    "Integrations",
    "Scans",
    "Scans-1P",
    "Scans-1P-Original",
    "Scans-Original",
    "ToBrovik",
    "Integrations/Brovik_List_Converter",
    "Integrations/OnView-Relaties",
    "Integrations/Stratech",
    "Integrations/SMART-FMS",
    "Integrations/Other",
    "Integrations/Fincent",
};

// Orders folder paths without regard to letter case, as the protected set compares.
struct FolderNameLess {
    bool operator()(std::string_view a, std::string_view b) const;
};
using FolderSet = std::set<std::string, FolderNameLess>;

struct CleanupResult {
    int removed = 0;
    int deferred = 0;
};

struct UpdateResult {
    int removed = 0;
    int deferred = 0;
    int created = 0;
    std::vector<std::string> folders;
};

// The accepted "/"-joined form of a relative upload folder path (backslashes count as
// "/"): at most 8 components, each a name Windows can hold. Throws ValueError
// "Invalid upload folder name: <first 120 characters>".
std::string safe_relative(std::string_view text);

// The folders of a catalogue text, case-insensitive duplicates dropped. Throws
// ValueError with the refusal an administrator reads.
std::vector<std::string> parse_catalog(std::string_view text);

// SETTINGS download_url followed by the catalogue path.
std::string catalog_url(const ConfigFact& settings);

// One GET of the catalogue: no redirects, no application headers, certificate
// verification on whatever the settings say. Throws ValueError for a status other
// than 200 or a body beyond MAX_CATALOG_BYTES; transport and HTTP errors (4xx, 5xx)
// reach the caller as the HTTP client raises them.
std::vector<std::string> fetch_catalog(const ConfigFact& settings);

// The base path, or its parent when the base path is named "FTPS" in any case.
std::filesystem::path folder_root(const ConfigFact& settings);

class UploadFolders {
  public:
    // The state file and the catalogue root are fixed here. The settings are read
    // again at every call (folder mappings, download_url) and must outlive this.
    explicit UploadFolders(const ConfigFact& settings);

    const std::filesystem::path& state_file() const { return state_file_; }
    const std::filesystem::path& root() const { return root_; }

    // The stored folders, every one checked again, or the fallback list.
    std::vector<std::string> catalog() const;
    // Prefixes of the catalogue folders (or the given ones), of the folder mapping
    // targets and of the folders of pending import journal entries.
    FolderSet protected_folders(
        const std::optional<std::vector<std::string>>& folders = std::nullopt) const;
    // The unresolved full path below the root. Throws ValueError for a bad name, a
    // root that is a symbolic link, a path through a symbolic link, or one that
    // resolves outside the root.
    std::filesystem::path checked(std::string_view relative) const;
    // Creates every prefix of the catalogue's folders; returns the catalogue.
    std::vector<std::string> ensure() const;
    // Removes empty folders that are not protected (top-level ones only with
    // remove_roots); a folder that cannot be listed or removed, or still holds
    // something, counts as deferred. A top-level folder that a staging pass has just
    // read (FileProcessor::take_last_pass) is swept from that listing, not read again.
    CleanupResult cleanup(bool remove_roots = false,
                          const std::optional<std::vector<std::string>>& folders = std::nullopt,
                          std::span<const platform::FolderTree> seen = {}) const;
    // Replaces the stored catalogue by the given folders or the fetched ones, under
    // the state file's lock; the state file is written only after every folder exists.
    UpdateResult update(
        const std::optional<std::vector<std::string>>& folders = std::nullopt) const;

  private:
    void sweep(const platform::FolderTree& tree, const std::string& top, bool remove_roots,
               const FolderSet& keep, CleanupResult& result) const;
    bool remove_empty(const std::string& relative, CleanupResult& result) const;
    void add_journal_folders(FolderSet& keep) const;
    void add_mapping_targets(FolderSet& keep) const;

    const ConfigFact& settings_;
    std::filesystem::path state_file_;
    std::filesystem::path root_;
};

// What a source folder may be mapped to: the protected set of the stored catalogue,
// sorted without regard to letter case.
std::vector<std::string> import_targets(const ConfigFact& settings);

}  // namespace tarvel::core
