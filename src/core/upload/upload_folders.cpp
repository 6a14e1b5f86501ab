/*
 * Keeps the tree of upload folders on disk in step with a catalogue of relative folder names. The
 * names come from the server, the caller, a stored state file or a built-in fallback list, and
 * pass one name check before a path is built from them. An update checks the whole new list first,
 * then under the storage lock creates folders, stores the list and only then clears away what the
 * list no longer names. Cleanup removes only empty folders, and spares those named by the
 * catalogue, by folder mappings or by the importer's journal, with their parents. Creation and
 * removal both go through a path guard that refuses links and anything outside the root.
 */
#include "core/upload/upload_folders.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/config.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/runtime/constants.hpp"
#include "net/http_client.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/file_sync.hpp"
#include "platforms/base/path_rules.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Limits of a single folder name: path parts below the root, and characters (not bytes) in a part.
constexpr std::size_t MAX_COMPONENTS = 8;
constexpr std::size_t MAX_COMPONENT_CHARS = 120;
constexpr std::size_t MESSAGE_CHARS = 120;
constexpr std::string_view CATALOG_PREFIX = "Upload Folders/";
constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view FORBIDDEN_CHARACTERS = "<>:\"|?*";

// Changes ASCII letters only, whatever the locale, so the bytes of multi-byte UTF-8 characters
// pass through intact.
char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// In UTF-8 every byte of a character after the first has the bit pattern 10xxxxxx.
bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Counts the bytes that begin a character, so a two-byte "ä" counts once.
std::size_t character_count(std::string_view text) {
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation(c); }));
}

// The first count characters, never cut inside a character.
std::string_view first_characters(std::string_view text, std::size_t count) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The test runs at the start of a character, before it is counted. With "äbc" and count 2,
        // "ä" and "b" raise seen to 2, and at "c" (byte 3) the text before it, "äb", is returned.
        if (!is_continuation(text[i]) && seen++ == count) {
            return text.substr(0, i);
        }
    }
    return text;
}

// A name that is not UTF-8 can be neither a Windows folder name nor a member of the
// JSON state file; the JSON library's own check decides.
bool is_utf8(std::string_view text) {
    try {
        (void)json(std::string(text)).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// Windows reserves these names in any letter case and also with an extension: "con" and "Con.txt"
// match, "console" does not.
bool is_device_name(std::string_view name) {
    static const std::regex device(R"(^(CON|PRN|AUX|NUL|COM[1-9]|LPT[1-9])(\..*)?$)",
                                   std::regex::icase);
    return std::regex_match(name.begin(), name.end(), device);
}

bool is_safe_component(std::string_view part) {
    // Windows drops trailing dots and spaces from a name, so such a folder would come into being
    // under a different name than the catalogue's.
    if (part.empty() || part == "." || part == ".." || part.front() == ' ' || part.back() == ' ' ||
        part.back() == '.') {
        return false;
    }
    // The cast matters where char is signed: bytes of non-ASCII characters would be negative there
    // and count as control characters. Separators are not tested, since the caller has already
    // split at them.
    const bool bad_character = std::any_of(part.begin(), part.end(), [](char c) {
        return static_cast<unsigned char>(c) < 32 ||
               FORBIDDEN_CHARACTERS.find(c) != std::string_view::npos;
    });
    return !bad_character && !is_device_name(part) &&
           character_count(part) <= MAX_COMPONENT_CHARS && is_utf8(part);
}

// Keeps empty parts: "a//b" gives "a", "", "b", and an empty text gives one empty part. The name
// check relies on this to reject doubled, leading and trailing slashes.
std::vector<std::string> split(std::string_view text, std::string_view separators) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = text.find_first_of(separators, start);
        // For the last part end is npos; the huge length is cut by substr to the rest of the text.
        parts.emplace_back(text.substr(start, end - start));
        if (end == std::string_view::npos) {
            return parts;
        }
        start = end + 1;
    }
}

std::string with_slashes(std::string_view text) {
    std::string out(text);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// Every leading part of every path, each once, shallowest first.
std::vector<std::string> ordered_prefixes(const std::vector<std::string>& folders) {
    // For "A/B/C" and "A/D" the loop collects A, A/B, A/B/C, A/D, and the sort turns that into A,
    // A/B, A/D, A/B/C. The comparison is case-sensitive, so "A" and "a" both stay.
    std::vector<std::string> prefixes;
    std::set<std::string> seen;
    for (const auto& folder : folders) {
        std::string prefix;
        for (const auto& part : split(folder, "/")) {
            prefix = prefix.empty() ? part : prefix + "/" + part;
            if (seen.insert(prefix).second) {
                prefixes.push_back(prefix);
            }
        }
    }
    // Stable, so folders of equal depth keep the catalogue's order.
    std::stable_sort(prefixes.begin(), prefixes.end(), [](const auto& a, const auto& b) {
        return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
    });
    return prefixes;
}

// Adds the parents too: a kept "A/B" is of no use if "A" counts as removable.
void add_prefixes(FolderSet& set, const std::vector<std::string>& parts) {
    std::string prefix;
    for (const auto& part : parts) {
        prefix = prefix.empty() ? part : prefix + "/" + part;
        set.insert(prefix);
    }
}

bool is_link(const fs::path& path) {
    std::error_code ec;
    return platform::entry_kind(path, ec) == platform::EntryKind::Link;
}

// Strictly below the root.
bool lies_within(const fs::path& path, const fs::path& root) {
    // The second test excludes the root itself, which lies within itself.
    return platform::path_within(path, root) && !platform::path_within(root, path);
}

}  // namespace

// A set ordered by this takes "Docs" and "docs" as one name; letters outside ASCII still differ by
// case.
bool FolderNameLess::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                        [](char x, char y) { return lower(x) < lower(y); });
}

// Returns the name with forward slashes, otherwise unchanged, or throws ValueError. An empty text
// fails because its single part is empty; nine parts fail on the limit of eight.
std::string safe_relative(std::string_view text) {
    const std::string value = with_slashes(text);
    const auto parts = split(value, "/");
    const bool safe = !value.starts_with('/') && parts.size() <= MAX_COMPONENTS &&
                      std::all_of(parts.begin(), parts.end(), is_safe_component);
    if (!safe) {
        // The name may come from a download, so the message quotes only its beginning.
        throw ValueError(
            fmt::format("Invalid upload folder name: {}", first_characters(text, MESSAGE_CHARS)));
    }
    return value;
}

// One bad line rejects the whole catalogue, so a caller never works with half a list. Blank lines
// and lines starting with # are skipped, even before the header. "Upload Folders\Bills\2024"
// becomes "Bills/2024".
std::vector<std::string> parse_catalog(std::string_view text) {
    if (text.starts_with(BOM)) {
        text.remove_prefix(BOM.size());
    }
    std::vector<std::string> folders;
    FolderSet seen;
    bool header_seen = false;
    // Splitting at either character leaves an empty line inside each CR LF pair, which is skipped
    // below.
    for (const auto& raw : split(text, "\r\n")) {
        const std::string_view line = trimmed_view(raw);
        if (line.empty() || line.starts_with('#')) {
            continue;
        }
        if (!header_seen) {
            if (line != CATALOG_HEADER) {
                throw ValueError("The folder catalogue must start with Tarvel_Upload_Folders:.");
            }
            header_seen = true;
            continue;
        }
        const std::string path = with_slashes(line);
        if (!std::string_view(path).starts_with(CATALOG_PREFIX)) {
            throw ValueError("Every catalogue path must be inside Upload Folders.");
        }
        std::string folder = safe_relative(std::string_view(path).substr(CATALOG_PREFIX.size()));
        // A repeated folder keeps its first place and spelling, and the limit below counts it
        // once.
        if (seen.insert(folder).second) {
            folders.push_back(std::move(folder));
        }
    }
    // Reached without a header when the text holds nothing but blank lines and comments.
    if (!header_seen) {
        throw ValueError("The folder catalogue must start with Tarvel_Upload_Folders:.");
    }
    if (folders.empty() || folders.size() > MAX_CATALOG_FOLDERS) {
        throw ValueError("The folder catalogue must contain between 1 and 1000 folders.");
    }
    return folders;
}

// An empty setting counts as unset. Trailing slashes are dropped, so the setting gives the same
// address with or without them.
std::string catalog_url(const ConfigFact& settings) {
    std::string host = settings.get("SETTINGS", "download_url", DEFAULT_DOWNLOAD_URL);
    if (host.empty()) {
        host = DEFAULT_DOWNLOAD_URL;
    }
    while (host.ends_with('/')) {
        host.pop_back();
    }
    return host + std::string(CATALOG_PATH);
}

std::vector<std::string> fetch_catalog(const ConfigFact& settings) {
    net::Request request;
    request.url = catalog_url(settings);
    request.connect_timeout = 5s;
    request.read_timeout = 15s;
    request.verify = true;
    // Bounds what a faulty or wrong server can make the client hold in memory.
    request.max_body_bytes = MAX_CATALOG_BYTES;
    net::Response response;
    try {
        response = net::HttpClient().send(request);
    } catch (const net::ContentTooLarge&) {
        throw ValueError("Upload folder catalogue is too large.");
    }
    response.raise_for_status();
    // Other success codes, such as 204, do not promise a catalogue in the body.
    if (response.status != 200) {
        throw ValueError("Expected HTTP 200 for the upload folder catalogue.");
    }
    return parse_catalog(response.body);
}

// Places the upload folders beside "FTPS", not inside it: a base path of /srv/data/FTPS/ gives
// /srv/data, and /srv/data gives itself.
fs::path folder_root(const ConfigFact& settings) {
    fs::path base = settings.get_base_path();
    // A path ending in a separator has an empty file name; its parent_path is the same folder
    // without the separator.
    if (base.filename().empty()) {
        base = base.parent_path();
    }
    std::string name = path_text(base.filename());
    std::transform(name.begin(), name.end(), name.begin(), lower);
    return name == "ftps" ? base.parent_path() : base;
}

// Both paths are settled here, so an object made before the base path changes goes on using the
// old root.
UploadFolders::UploadFolders(const ConfigFact& settings)
    : settings_(settings),
      state_file_(settings.user_config_file.parent_path() / CATALOG_STATE_FILE),
      root_(folder_root(settings) / CATALOG_ROOT_NAME) {}

// The fallback list serves only while no state file exists. A damaged file throws instead, since
// falling back would let a cleanup treat the real catalogue's folders as surplus.
std::vector<std::string> UploadFolders::catalog() const {
    if (!fs::exists(state_file_)) {
        return {FALLBACK_FOLDERS.begin(), FALLBACK_FOLDERS.end()};
    }
    const json state = parse_json(read_text(state_file_), path_text(state_file_));
    if (!state.is_object() || !state.contains("folders") || !state["folders"].is_array()) {
        throw ValueError(
            fmt::format("Invalid upload folder catalogue: {}", path_text(state_file_)));
    }
    std::vector<std::string> folders;
    for (const auto& entry : state["folders"]) {
        if (!entry.is_string()) {
            throw ValueError(fmt::format("Invalid upload folder name: {}", entry.dump()));
        }
        // Checked again on reading, because the file may have changed since it was written.
        folders.push_back(safe_relative(entry.get<std::string>()));
    }
    return folders;
}

// A list passed in stands in for the stored catalogue; mappings and journal are added in either
// case. An unsafe name throws, which stops a cleanup before it removes anything.
FolderSet UploadFolders::protected_folders(
    const std::optional<std::vector<std::string>>& folders) const {
    FolderSet keep;
    for (const auto& folder : folders ? *folders : catalog()) {
        add_prefixes(keep, split(safe_relative(folder), "/"));
    }
    add_mapping_targets(keep);
    add_journal_folders(keep);
    return keep;
}

void UploadFolders::add_mapping_targets(FolderSet& keep) const {
    std::string text = settings_.get("DIRECTORIES", "folder_mappings", "[]");
    // An empty setting means no mappings. Entries without a text target are passed over, but an
    // unsafe target throws.
    const json mappings = parse_json(text.empty() ? "[]" : text, "folder_mappings");
    if (!mappings.is_array()) {
        return;
    }
    for (const auto& mapping : mappings) {
        if (mapping.is_object() && mapping.contains("target") && mapping["target"].is_string()) {
            add_prefixes(keep, split(safe_relative(mapping["target"].get<std::string>()), "/"));
        }
    }
}

// A move that the importer has started keeps its folders until the journal is settled.
void UploadFolders::add_journal_folders(FolderSet& keep) const {
    const fs::path journal = state_file_.parent_path() / "imports.json";
    if (!fs::exists(journal)) {
        return;
    }
    const json entries = parse_json(read_text(journal), path_text(journal));
    if (!entries.is_array()) {
        return;
    }
    // Root and entries are compared as normalised text, so "." and ".." parts cannot mislead the
    // test and the folders need not exist.
    const fs::path root = root_.lexically_normal();
    for (const auto& entry : entries) {
        for (const char* member : {"dest", "temporary"}) {
            if (!entry.is_object() || !entry.contains(member) || !entry[member].is_string()) {
                continue;
            }
            // The journal names files, so their parent folder is what must stay:
            // "Bills/2024/a.pdf" below the root keeps "Bills" and "Bills/2024". A file directly in
            // the root adds nothing.
            const fs::path folder =
                utf8_path(entry[member].get<std::string>()).lexically_normal().parent_path();
            if (!lies_within(folder, root)) {
                continue;
            }
            std::vector<std::string> parts;
            for (const auto& part : folder.lexically_relative(root)) {
                if (!part.empty()) {
                    parts.push_back(path_text(part));
                }
            }
            add_prefixes(keep, parts);
        }
    }
}

// Turns a relative name into a path below the root, and creates nothing. It looks at the disk as
// it is now, so it is called anew for each folder about to be created or removed.
fs::path UploadFolders::checked(std::string_view relative) const {
    const std::string safe = safe_relative(relative);
    if (is_link(root_)) {
        throw ValueError("Upload Folders cannot be a symbolic link or junction.");
    }
    fs::path path = root_;
    for (const auto& part : split(safe, "/")) {
        path /= part;
        if (is_link(path)) {
            throw ValueError("Upload folder path crosses a symbolic link or junction.");
        }
    }
    // weakly_canonical resolves the part that exists and accepts a missing rest, so folders still
    // to be created pass. Both sides are resolved, so a link above the root does not make them
    // differ.
    if (!lies_within(fs::weakly_canonical(path), fs::weakly_canonical(root_))) {
        throw ValueError("Upload folder path leaves Upload Folders.");
    }
    return path;
}

std::vector<std::string> UploadFolders::ensure() const {
    auto folders = catalog();
    // Going from the shallowest down passes every level through the guard before anything is
    // created beneath it.
    for (const auto& prefix : ordered_prefixes(folders)) {
        fs::create_directories(checked(prefix));
    }
    return folders;
}

// The caller may hand over listings it already has; a top folder without one is listed here. Links
// at the top are left alone. With remove_roots false the top folders stay even when empty.
CleanupResult UploadFolders::cleanup(bool remove_roots,
                                     const std::optional<std::vector<std::string>>& folders,
                                     std::span<const platform::FolderTree> seen) const {
    CleanupResult result;
    std::error_code ec;
    if (platform::entry_kind(root_, ec) != platform::EntryKind::Folder) {
        return result;
    }
    // Computed before any removal, so an unreadable catalogue or mapping ends the cleanup with
    // nothing touched.
    const FolderSet keep = protected_folders(folders);
    // The names are gathered first, so that no folder is removed while the root is still being
    // iterated.
    std::vector<std::string> tops;
    try {
        for (const auto& entry : fs::directory_iterator(root_)) {
            if (platform::entry_kind(entry.path()) == platform::EntryKind::Folder) {
                tops.push_back(path_text(entry.path().filename()));
            }
        }
    } catch (const fs::filesystem_error&) {
        ++result.deferred;
        return result;
    }
    for (const auto& top : tops) {
        const fs::path folder = root_ / utf8_path(top);
        // A listing belongs to a top folder when its first entry is that folder.
        const auto pass = std::find_if(seen.begin(), seen.end(), [&](const auto& tree) {
            return !tree.folders.empty() && tree.folders.front().path == folder;
        });
        if (pass != seen.end()) {
            sweep(*pass, top, remove_roots, keep, result);
        } else {
            sweep(platform::list_folder_tree(folder, false), top, remove_roots, keep, result);
        }
    }
    return result;
}

// Children before their parent, so a chain of emptied folders goes in one run. What the
// listing saw decides which folders are asked to go: one that still holds entries
// counts as deferred without a removal that could only be refused.
void UploadFolders::sweep(const platform::FolderTree& tree, const std::string& top,
                          bool remove_roots, const FolderSet& keep, CleanupResult& result) const {
    // Entries still present in each folder, lowered as subfolders go. For A holding only B, and B
    // holding only an empty C, removing C brings B to 0, and removing B brings A to 0.
    std::vector<std::size_t> left(tree.folders.size());
    for (std::size_t i = 0; i < tree.folders.size(); ++i) {
        left[i] = tree.folders[i].entries;
    }
    // Runs backwards because parents stand before their children in the listing.
    for (std::size_t i = tree.folders.size(); i-- > 0;) {
        const auto& folder = tree.folders[i];
        // What it holds is unknown, so it stays, and its parent's count stays above zero with it.
        if (folder.unread) {
            ++result.deferred;
            continue;
        }
        const fs::path below = folder.path.lexically_relative(tree.folders.front().path);
        const std::string relative = i == 0 ? top : top + "/" + below.generic_string();
        // A kept folder is not deferred: it is meant to stay, so it does not show in the result.
        if (keep.contains(relative) || (i == 0 && !remove_roots)) {
            continue;
        }
        if (left[i] > 0) {
            ++result.deferred;
            continue;
        }
        // Only a real removal lowers the parent's count; the top folder has no parent in this
        // listing.
        if (remove_empty(relative, result) && i > 0) {
            --left[folder.parent];
        }
    }
}

// Through the path guard, once per folder; true when the folder went.
bool UploadFolders::remove_empty(const std::string& relative, CleanupResult& result) const {
    fs::path path;
    try {
        path = checked(relative);
    } catch (const ValueError&) {
        // A link on the way or a name the check refuses is not the cleanup's to remove, so it is
        // not counted as deferred.
        return false;
    } catch (const fs::filesystem_error&) {
        ++result.deferred;
        return false;
    }
    // A file may have arrived since the listing; the removal then fails, and the folder waits for
    // a later cleanup.
    try {
        platform::remove_empty_directory(path);
        ++result.removed;
        return true;
    } catch (const OSError&) {
        ++result.deferred;
        return false;
    }
}

// Names are checked, or the catalogue fetched, before the lock is taken, so no other holder waits
// on the network.
UpdateResult UploadFolders::update(const std::optional<std::vector<std::string>>& folders) const {
    std::vector<std::string> next;
    if (folders) {
        std::transform(folders->begin(), folders->end(), std::back_inserter(next),
                       [](const std::string& folder) { return safe_relative(folder); });
    } else {
        next = fetch_catalog(settings_);
    }
    if (next.empty()) {
        throw ValueError("An empty catalogue cannot replace the existing catalogue.");
    }
    const auto lock = storage_lock(state_file_);
    UpdateResult result;
    for (const auto& prefix : ordered_prefixes(next)) {
        const fs::path path = checked(prefix);
        // Counts each missing level: a new "A/B" with no "A" yet adds 2.
        if (platform::entry_kind(path) == platform::EntryKind::Missing) {
            ++result.created;
        }
        fs::create_directories(path);
    }
    // Stored only after every folder exists; a failure above leaves the previous catalogue in
    // force.
    write_json(state_file_,
               json{{"version", 1}, {"url", catalog_url(settings_)}, {"folders", next}});
    // Last, so that folders go only once the list that drops them is stored. The new list is
    // passed on directly instead of being read back.
    const CleanupResult cleaned = cleanup(true, next);
    result.removed = cleaned.removed;
    result.deferred = cleaned.deferred;
    result.folders = std::move(next);
    return result;
}

// Yields more than the catalogue: parent folders, current mapping targets and folders of
// unfinished imports are included.
std::vector<std::string> import_targets(const ConfigFact& settings) {
    const FolderSet targets = UploadFolders(settings).protected_folders();
    return {targets.begin(), targets.end()};
}

}  // namespace tarvel::core
