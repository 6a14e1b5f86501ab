#include "core/upload/file_processor.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <exception>
#include <fstream>
#include <limits>
#include <optional>
#include <utility>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/data_layout.hpp"
#include "core/runtime/notifications.hpp"
#include "core/upload/accepted_journal.hpp"
#include "core/upload/retry_marker.hpp"
#include "core/upload/working_folders.hpp"
#include "platforms/base/entry_kind.hpp"
#include "platforms/base/exclusive_file.hpp"
#include "platforms/base/file_sync.hpp"
#include "platforms/base/folder_tree.hpp"
#include "platforms/base/open_folder.hpp"
#include "platforms/base/time_zone.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

constexpr std::string_view SETTINGS = "SETTINGS";
constexpr std::int64_t AGE_DELAY_NS = std::int64_t{AGE_DELAY_SECONDS} * 1'000'000'000;

std::int64_t nanoseconds_of(system_clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch()).count();
}
constexpr std::string_view DIRECTORIES = "DIRECTORIES";

constexpr std::array<std::string_view, 35> BUILT_IN_EXTENSIONS{
    "csv", "ods",  "xls",  "xlsb", "xlsm", "xlsx", "eml",  "msg", "odp", "ppt", "pptm", "pptx",
    "doc", "docm", "docx", "htm",  "html", "mht",  "odt",  "rtf", "txt", "wpd", "wps",  "xml",
    "xps", "pdf",  "tif",  "tiff", "bmp",  "gif",  "jpeg", "jpg", "png", "zip", "dxf"};

std::set<std::string> parse_allowed_extensions(std::string_view value) {
    std::set<std::string> result;
    if (trimmed_view(value).empty()) {
        for (const auto entry : BUILT_IN_EXTENSIONS) {
            result.insert("." + std::string(entry));
        }
        return result;
    }
    std::size_t start = 0;
    while (start <= value.size()) {
        const auto comma = std::min(value.find(',', start), value.size());
        std::string entry = lower_ascii(trimmed_view(value.substr(start, comma - start)));
        entry.erase(0, entry.find_first_not_of('.'));
        if (!entry.empty()) {
            result.insert("." + entry);
        }
        start = comma + 1;
    }
    return result;
}

// The last suffix as a file name shows it: from its last dot, unless that dot is the
// first or the last character ("scan" and "a." have none).
std::string last_suffix(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
        return {};
    }
    return lower_ascii(name.substr(dot));
}

// Every file at any depth, listed before anything moves. Names beginning with "." are
// left out and hidden folders are not entered. Symbolic links are skipped, linked
// folders never entered: a link would pull files from outside the upload tree into it.
platform::FolderTree list_watched_folder(const fs::path& folder) {
    return platform::list_folder_tree(folder);
}

// The category of a watched folder is its own name, also when it was given as "dir/".
fs::path without_trailing_separator(const fs::path& folder) {
    const fs::path normal = folder.lexically_normal();
    return normal.has_filename() ? normal : normal.parent_path();
}

// Per listed folder, the names of its files without retry marker, lower-cased: the
// partners that a companion may belong to.
std::vector<std::set<std::string>> sibling_names(const platform::FolderTree& tree) {
    std::vector<std::set<std::string>> names(tree.folders.size());
    for (std::size_t i = 0; i < tree.files_before_error; ++i) {
        const auto& file = tree.files[i];
        names[file.folder].insert(lower_ascii(clean_retry_marker(tree.name_of(file))));
    }
    return names;
}

// "<stem>_<counter><rest>" with the name split at its first dot.
std::string numbered_name(const std::string& name, int counter) {
    const auto dot = name.find('.');
    const std::string_view stem = std::string_view(name).substr(0, dot);
    const std::string_view rest =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    return fmt::format("{}_{}{}", stem, counter, rest);
}

std::string candidate_name(const std::string& name, int counter) {
    return counter == 0 ? name : numbered_name(name, counter);
}

// Gives the file `name` in from the first free name in to, from `name` and counter on
// (the plain name for 0, then numbered ones), and returns it with counter set to it:
// the move itself refuses a taken name, so nothing can take it in between. None when
// the file cannot be moved there, and failure says why.
std::optional<std::string> move_to_free_name(const platform::OpenFolder& from,
                                             const std::string& name,
                                             const platform::OpenFolder& to,
                                             const std::string& base_name, int& counter,
                                             std::string& failure) {
    for (;; ++counter) {
        const std::string target = candidate_name(base_name, counter);
        try {
            from.move_file(name, to, target);
            return target;
        } catch (const platform::FileExistsError&) {
            // The next numbered name.
        } catch (const OSError& e) {
            failure = e.what();
            return std::nullopt;
        }
    }
}

// folder/name as text, without the list of components that a path object builds.
std::string joined(const fs::path& folder, std::string_view name) {
    constexpr auto SEPARATOR = static_cast<char>(fs::path::preferred_separator);
    std::string path = path_text(folder);
    if (!path.empty() && !path.ends_with(SEPARATOR)) {
        path += SEPARATOR;
    }
    path += name;
    return path;
}

std::string refused_move(std::string_view source, std::string_view refused,
                         std::string_view remedy) {
    return fmt::format("{} could not be moved to staging ({}); it stays in its folder. {}", source,
                       refused, remedy);
}

// What to do about a folder that could not be opened or made: a link, a full disk and
// missing access each have a remedy of their own.
std::string remedy_for(const OSError& error) {
    if (dynamic_cast<const platform::LinkRefusedError*>(&error) != nullptr) {
        return "Replace the symbolic link by a real folder.";
    }
    if (is_disk_full(error.what())) {
        return "Free disk space in the upload root.";
    }
    return "Give the service account access to the folder.";
}

// One staging record's name is the longest name staging makes: the file's plus
// ".metadata" within the 255 bytes a folder entry may have.
constexpr std::size_t MAX_STAGED_NAME_BYTES = 255 - STAGING_RECORD_SUFFIX.size();

std::string record_failure(const fs::path& source, std::string_view error) {
    return fmt::format(
        "The staging record of {} cannot be written ({}); the file stays in its folder. Free "
        "disk space in the upload root, or rename the file to at most {} bytes.",
        path_text(source), error, MAX_STAGED_NAME_BYTES);
}

// Without a platform manager, or when it fails: a file that cannot be opened for
// writing is in use. The mode never creates nor truncates the file.
bool cannot_open_for_writing(const fs::path& file) {
    const std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
    return !stream.is_open();
}

void copy_verified(const fs::path& source, const fs::path& target) {
    try {
        fs::copy_file(source, target, fs::copy_options::none);
        fs::last_write_time(target, fs::last_write_time(source));
        if (fs::file_size(target) != fs::file_size(source)) {
            throw OSError(fmt::format("Copy of {} is incomplete", path_text(source)));
        }
        platform::sync_file(target);
        platform::sync_directory(target.parent_path());
    } catch (...) {
        std::error_code ignored;
        fs::remove(target, ignored);
        throw;
    }
}

}  // namespace

void move_file(const fs::path& source, const fs::path& target) {
    try {
        platform::rename_no_replace(source, target);
        return;
    } catch (const platform::FileExistsError&) {
        throw OSError(fmt::format("Target already exists: {}", path_text(target)));
    } catch (const OSError&) {
        // No rename here (another file system): the copy below.
    }
    if (platform::entry_kind(target) != platform::EntryKind::Missing) {
        throw OSError(fmt::format("Target already exists: {}", path_text(target)));
    }
    copy_verified(source, target);
    std::error_code remove_ec;
    fs::remove(source, remove_ec);
    if (remove_ec) {
        // Two copies would stage or upload the document twice; keep only the source.
        std::error_code ignored;
        fs::remove(target, ignored);
        throw fs::filesystem_error("cannot remove the moved file", source, remove_ec);
    }
}

system_clock::time_point modification_time(const fs::path& path) {
    return std::chrono::time_point_cast<system_clock::duration>(
        std::chrono::file_clock::to_sys(fs::last_write_time(path)));
}

FileProcessor::FileProcessor(ConfigFact& config, Clock clock)
    : config_(config),
      clock_(std::move(clock)),
      temp_dir_name_(config.get(DIRECTORIES, "temp_dir_name", "Temp")),
      allowed_extensions_(parse_allowed_extensions(config.get(SETTINGS, "allowed_extensions"))),
      backup_(config_, clock_, temp_dir_path(), reports_) {}

fs::path FileProcessor::temp_dir_path() const {
    return config_.get_base_path() / SYSTEM_DIR_NAME / temp_dir_name_;
}

fs::path FileProcessor::get_temp_dir() {
    return open_temp_dir().path();
}

fs::path FileProcessor::get_backup_root() {
    return open_working_folder(config_, backup_.root_path(), true).path();
}

fs::path FileProcessor::get_unsupported_root() {
    return open_working_folder(config_, config_.get_base_path() / UNSUPPORTED_DIR_NAME, true)
        .path();
}

platform::OpenFolder FileProcessor::open_temp_dir() {
    return open_working_folder(config_, temp_dir_path(), true);
}

std::string FileProcessor::make_perfile_folder_name(std::string_view file_name) const {
    return backup_.make_perfile_folder_name(file_name);
}

std::string FileProcessor::get_category(const fs::path& staged_file) {
    return category_of(get_temp_dir(), staged_file);
}

struct FileProcessor::Listing {
    Listing(fs::path watched_folder, platform::OpenFolder watched_held, platform::FolderTree listed,
            const platform::OpenFolder& temp)
        : watched(std::move(watched_folder)),
          watched_root(std::move(watched_held)),
          tree(std::move(listed)),
          temp_dir(temp) {}

    fs::path watched;
    // The watched folder and the staging folder, held open from the upload root: every
    // file moves from and into folders walked from these two.
    platform::OpenFolder watched_root;
    platform::FolderTree tree;
    const platform::OpenFolder& temp_dir;
    // Made at the first companion: most folders hold none.
    std::optional<std::vector<std::set<std::string>>> siblings;
    // The listed folder of the file looked at last and its staging folder, held open
    // for the next files of that folder; none where they could not be opened, and then
    // refused says why. The staging folder is opened (and made) only for a file that
    // moves.
    // The pass's time, and what the last pass left of this watched folder (none at its
    // first) and what this one leaves.
    std::int64_t now_ns = 0;
    WatchedState* before = nullptr;
    WatchedState* after = nullptr;
    // Set for a WAITING or HELD file: when it is looked at again.
    std::int64_t again_ns = 0;
    std::optional<std::size_t> held;
    std::optional<platform::OpenFolder> held_source;
    std::optional<platform::OpenFolder> held_staging;
    // The staging folder's path, and the listed folder's absolute path for the records.
    fs::path held_staging_path;
    std::string held_source_text;
    std::string refused;
    std::string remedy;

    // The listed folder below the watched folder; empty for the watched folder itself.
    fs::path below_watched(std::size_t folder) const {
        const fs::path below = tree.folders[folder].path.lexically_relative(watched);
        return below == "." ? fs::path() : below;
    }
    // Its staging folder: the category's folder below the staging folder, then the same
    // folders as below the watched folder.
    fs::path below_temp(std::size_t folder) const {
        const fs::path below = below_watched(folder);
        return below.empty() ? watched.filename() : watched.filename() / below;
    }

    // The last pass's lock retry of the name in the held folder; none when there is none.
    const LockRetry* last_retry(const std::string& name) const {
        if (before == nullptr) {
            return nullptr;
        }
        const auto folder = before->held.find(tree.folders[*held].path.native());
        if (folder == before->held.end()) {
            return nullptr;
        }
        const auto retry = folder->second.find(name);
        return retry == folder->second.end() ? nullptr : &retry->second;
    }
    // The lock retries this pass leaves in the held folder.
    std::unordered_map<std::string, LockRetry>& folder_retries() {
        return after->held[tree.folders[*held].path.native()];
    }

    // True when the listed folder is held open. It is walked from the watched folder
    // without following a link, so a folder swapped for one since the listing can
    // neither pull files in from elsewhere nor have them tested there.
    bool hold(std::size_t folder) {
        if (held != folder) {
            held = folder;
            held_source.reset();
            held_staging.reset();
            refused.clear();
            try {
                held_source = watched_root.below(below_watched(folder), false);
                held_source_text = path_text(fs::absolute(tree.folders[folder].path));
            } catch (const OSError& e) {
                held_source.reset();
                refused = e.what();
                remedy = remedy_for(e);
            }
        }
        return held_source.has_value();
    }
    // True when the held folder's staging folder (made as needed) is held open too,
    // walked from the staging folder without following a link, so that no file is sent
    // out of it.
    bool hold_staging() {
        if (!held_source) {
            return false;
        }
        if (!held_staging && refused.empty()) {
            try {
                const fs::path below = below_temp(*held);
                held_staging = temp_dir.below(below, true);
                held_staging_path = temp_dir.path() / below;
            } catch (const OSError& e) {
                refused = e.what();
                remedy = remedy_for(e);
            }
        }
        return held_staging.has_value();
    }
};

StagedFiles FileProcessor::collect_ready_files(const std::vector<fs::path>& upload_dirs,
                                               bool skip_cutoff) {
    // A line per staged file: the pass writes them together, at the latest at its end.
    const log::Batch batch;
    last_pass_.clear();
    std::optional<platform::OpenFolder> held_temp;
    try {
        held_temp = open_temp_dir();
    } catch (const platform::LinkRefusedError& e) {
        report_refused(e.what());
        return StagedFiles(temp_dir_path());
    }
    const platform::OpenFolder& temp_dir = *held_temp;
    StagedFiles staged(temp_dir.path());
    const std::int64_t now = nanoseconds_of(clock_());
    if (!last_full_pass_ns_ || now < *last_full_pass_ns_ ||
        now - *last_full_pass_ns_ >= std::chrono::nanoseconds(FULL_PASS_INTERVAL).count()) {
        tracker_.forget();
        last_full_pass_ns_ = now;
    }
    std::unordered_map<fs::path::string_type, WatchedState> next;
    int unsupported = 0;
    settling_.clear();
    if (skip_cutoff) {
        settle_young_files(upload_dirs);
    }
    for (const auto& listed : upload_dirs) {
        const fs::path watched = without_trailing_separator(listed);
        auto root = open_watched(listed, watched);
        if (!root) {
            continue;
        }
        const auto before = watched_.find(watched.native());
        if (!skip_cutoff && before != watched_.end() && now < before->second.due_ns &&
            tracker_.unchanged(watched)) {
            keep_unchanged(watched, before->second);
            next.insert(watched_.extract(before));
            continue;
        }
        Listing listing(watched, std::move(*root), tracker_.list(watched), temp_dir);
        if (on_listed) {
            on_listed(watched);
        }
        if (listing.tree.error) {
            report(
                fmt::format("The folder {} cannot be read completely ({}); the files below it "
                            "wait until the service account may read it.",
                            path_text(watched), listing.tree.error.message()));
        }
        listing.now_ns = now;
        listing.before = before == watched_.end() ? nullptr : &before->second;
        WatchedState state;
        listing.after = &state;
        unsupported += collect_listing(listing, skip_cutoff, staged, state);
        keep_folders(std::move(listing.tree));
        next[watched.native()] = std::move(state);
    }
    watched_ = std::move(next);
    if (unsupported > 0) {
        notify_skipped(unsupported);
    }
    return staged;
}

// A producer that appends in steps leaves its file young; a manual pass that took it at
// once would upload a fragment.
void FileProcessor::settle_young_files(const std::vector<fs::path>& upload_dirs) {
    const std::int64_t young_after = nanoseconds_of(clock_()) - AGE_DELAY_NS;
    for (const auto& listed : upload_dirs) {
        const fs::path watched = without_trailing_separator(listed);
        if (!fs::is_directory(watched)) {
            continue;
        }
        const platform::FolderTree tree = tracker_.list(watched);
        for (std::size_t i = 0; i < tree.files_before_error; ++i) {
            const auto& file = tree.files[i];
            if (file.modified_ns && *file.modified_ns <= young_after) {
                continue;
            }
            const std::string path = joined(tree.folders[file.folder].path, tree.name_of(file));
            try {
                if (const auto status = platform::file_status(utf8_path(path));
                    status && status->regular) {
                    settling_.emplace(path, std::pair(status->size, status->modified_ns));
                }
            } catch (const OSError& e) {
                log::debug("{} is not looked at before the settle: {}", path, e.what());
            }
        }
    }
    if (!settling_.empty()) {
        settle(SETTLE_TIME);
    }
}

bool FileProcessor::settled(const std::string& file) const {
    const auto before = settling_.find(file);
    if (before == settling_.end()) {
        return false;
    }
    const auto now = platform::file_status(utf8_path(file));
    return now && now->regular && now->size == before->second.first &&
           now->modified_ns == before->second.second;
}

void FileProcessor::keep_unchanged(const fs::path& watched, const WatchedState& state) {
    platform::FolderTree tree;
    tree.folders.push_back({.path = watched, .entries = state.entries, .unchanged = true});
    last_pass_.push_back(std::move(tree));
}

// Stages from one listing and notes its folders that wait; returns how many files went
// to the unsupported tree. A folder that waited at the last pass, unchanged since, is
// passed over until its time comes: a full look would leave every file of it in place.
int FileProcessor::collect_listing(Listing& listing, bool skip_cutoff, StagedFiles& staged,
                                   WatchedState& state) {
    auto& tree = listing.tree;
    // Per folder: the time its files wait for; none once one of them did not wait.
    std::vector<std::optional<std::int64_t>> ready_at(tree.folders.size(),
                                                      std::numeric_limits<std::int64_t>::max());
    std::vector<bool> passed_over(tree.folders.size(), false);
    if (listing.before != nullptr && !skip_cutoff) {
        for (std::size_t i = 0; i < tree.folders.size(); ++i) {
            const auto& path = tree.folders[i].path.native();
            const auto waited = listing.before->waiting.find(path);
            if (tree.folders[i].unchanged && waited != listing.before->waiting.end() &&
                listing.now_ns < waited->second) {
                passed_over[i] = true;
                ready_at[i] = waited->second;
                if (const auto held = listing.before->held.find(path);
                    held != listing.before->held.end()) {
                    state.held.insert(listing.before->held.extract(held));
                }
            }
        }
    }
    int unsupported = 0;
    for (std::size_t i = 0; i < tree.files_before_error; ++i) {
        const auto& file = tree.files[i];
        if (passed_over[file.folder]) {
            continue;
        }
        const auto outcome = collect_one(listing, file, skip_cutoff, staged);
        auto& ready = ready_at[file.folder];
        if ((outcome == Outcome::WAITING || outcome == Outcome::HELD) && ready) {
            ready = std::min(*ready, listing.again_ns);
        } else if (outcome != Outcome::IGNORED) {
            ready.reset();
        }
        unsupported += outcome == Outcome::UNSUPPORTED ? 1 : 0;
        if (outcome == Outcome::STAGED || outcome == Outcome::UNSUPPORTED) {
            --tree.folders[file.folder].entries;
        }
    }
    // Files past a failed folder were not looked at.
    for (std::size_t i = tree.files_before_error; i < tree.files.size(); ++i) {
        ready_at[tree.files[i].folder].reset();
    }
    state.due_ns = std::numeric_limits<std::int64_t>::max();
    for (std::size_t i = 0; i < tree.folders.size(); ++i) {
        if (ready_at[i] && !tree.folders[i].unread) {
            state.waiting.emplace(tree.folders[i].path.native(), *ready_at[i]);
            state.due_ns = std::min(state.due_ns, *ready_at[i]);
        } else {
            state.due_ns = std::numeric_limits<std::int64_t>::min();
        }
    }
    state.entries = tree.folders.front().entries;
    return unsupported;
}

// Only what the empty-folder cleanup needs stays: the folders with what is left in them.
void FileProcessor::keep_folders(platform::FolderTree tree) {
    tree.files = {};
    tree.names = {};
    last_pass_.push_back(std::move(tree));
}

std::vector<platform::FolderTree> FileProcessor::take_last_pass() {
    return std::exchange(last_pass_, {});
}

// A file listed with its time was there a moment ago: it is asked again only before it
// goes to the unsupported tree, where a file gone meanwhile would be an error. One
// listed without a time is asked before anything else.
FileProcessor::Outcome FileProcessor::collect_one(Listing& listing, const ListedFile& file,
                                                  bool skip_cutoff, StagedFiles& staged) {
    const fs::path& folder = listing.tree.folders[file.folder].path;
    const std::string name(listing.tree.name_of(file));
    try {
        const auto gone = [&] {
            return platform::entry_kind(folder / utf8_path(name)) == platform::EntryKind::Missing;
        };
        if (!file.modified_ns && gone()) {
            return Outcome::LEFT;
        }
        if (name.ends_with(".tmp")) {
            return Outcome::IGNORED;
        }
        const std::string cleaned = clean_retry_marker(name);
        // A companion without its document beside it, which the archive accepted before.
        bool alone = false;
        if (ends_with_ignoring_case(cleaned, COMPANION_SUFFIX)) {
            if (!listing.siblings) {
                listing.siblings = sibling_names(listing.tree);
            }
            const std::string partner =
                lower_ascii(cleaned.substr(0, cleaned.size() - COMPANION_SUFFIX.size()));
            alone = !(*listing.siblings)[file.folder].contains(partner);
            if (alone &&
                !pending_companions().document_record(fs::absolute(folder) / utf8_path(cleaned))) {
                if (file.modified_ns && gone()) {
                    return Outcome::LEFT;
                }
                const fs::path path = folder / utf8_path(name);
                log::info("Moving dangling .dx_ file to Unsupported: {}", path_text(path));
                return move_to_unsupported(listing, path, "dangling_dx_file", COMPANION_SUFFIX)
                           ? Outcome::UNSUPPORTED
                           : Outcome::LEFT;
            }
        }
        const std::string suffix = last_suffix(name);
        if (!extension_allowed(suffix)) {
            if (file.modified_ns && gone()) {
                return Outcome::LEFT;
            }
            const fs::path path = folder / utf8_path(name);
            log::info("Moving file with disallowed extension {} to Unsupported: {}", suffix,
                      path_text(path));
            return move_to_unsupported(listing, path, "unsupported_extension", suffix)
                       ? Outcome::UNSUPPORTED
                       : Outcome::LEFT;
        }
        if (!is_ready(folder, name, file, clock_(), skip_cutoff)) {
            if (!file.modified_ns) {
                return Outcome::LEFT;
            }
            listing.again_ns = *file.modified_ns + AGE_DELAY_NS;
            return Outcome::WAITING;
        }
        const std::string path = joined(folder, name);
        if (!listing.hold(file.folder)) {
            report(refused_move(path, listing.refused, listing.remedy));
            return Outcome::LEFT;
        }
        std::int64_t modified = file.modified_ns.value_or(0);
        // A folder taken from an earlier listing that no notice follows may hold a file
        // written since: its time now decides.
        if (const auto& listed = listing.tree.folders[file.folder];
            listed.unchanged && !listed.followed) {
            const auto status = listing.held_source->status(name);
            if (!status || !status->regular) {
                return Outcome::LEFT;
            }
            modified = status->modified_ns;
            if (!skip_cutoff && modified + AGE_DELAY_NS > listing.now_ns) {
                listing.again_ns = modified + AGE_DELAY_NS;
                return Outcome::WAITING;
            }
        }
        if (!lock_test_due(listing, name, modified, skip_cutoff)) {
            return Outcome::HELD;
        }
        if (is_locked(*listing.held_source, name, path)) {
            log::debug("Locked file skipped: {}", name);
            lock_test_failed(listing, name, modified);
            return Outcome::HELD;
        }
        const std::string target = stage(listing, file, path, alone);
        if (target.empty()) {
            return Outcome::LEFT;
        }
        log::info("Staged: {} -> {}", path, target);
        staged.add(target);
        return Outcome::STAGED;
    } catch (const std::exception& e) {
        log::error("Error staging {}: {}", path_text(folder / utf8_path(name)), e.what());
        report(
            fmt::format("{} could not be staged ({}); it stays in its folder and is tried "
                        "again at the next cycle.",
                        path_text(folder / utf8_path(name)), e.what()));
        return Outcome::LEFT;
    }
}

// False while the file waits for its next lock test, unchanged since the last one
// failed; a manual pass tests every file.
bool FileProcessor::lock_test_due(Listing& listing, const std::string& name,
                                  std::int64_t modified_ns, bool skip_cutoff) {
    const LockRetry* retry = listing.last_retry(name);
    if (skip_cutoff || retry == nullptr || retry->modified_ns != modified_ns ||
        listing.now_ns >= retry->next_ns) {
        return true;
    }
    listing.folder_retries()[name] = *retry;
    listing.again_ns = retry->next_ns;
    return false;
}

// The first failure is tested again at the next pass, each further one after twice the
// wait before, from LOCK_RETRY_FIRST to LOCK_RETRY_LONGEST; a file written since its
// last test starts again.
void FileProcessor::lock_test_failed(Listing& listing, const std::string& name,
                                     std::int64_t modified_ns) {
    const LockRetry* last = listing.last_retry(name);
    LockRetry retry{
        .modified_ns = modified_ns,
        .failures = last != nullptr && last->modified_ns == modified_ns ? last->failures + 1 : 1};
    std::chrono::nanoseconds wait(0);
    if (retry.failures > 1) {
        const int doublings = std::min(retry.failures - 2, 8);
        wait = std::min<std::chrono::nanoseconds>(LOCK_RETRY_FIRST * (1 << doublings),
                                                  LOCK_RETRY_LONGEST);
    }
    retry.next_ns = listing.now_ns + wait.count();
    listing.folder_retries()[name] = retry;
    listing.again_ns = retry.next_ns;
}

// The staged path, or empty when the file could not be staged with its record. The
// file moves only through the held folders, so a link where a folder was listed moves
// nothing. A file and its record never take a name that is taken, so a document named
// like a record is staged under a free name of its own and no record replaces a document.
std::string FileProcessor::stage(Listing& listing, const ListedFile& file,
                                 const std::string& source, bool document_accepted) {
    const std::string name(listing.tree.name_of(file));
    if (!listing.hold_staging()) {
        report(refused_move(source, listing.refused, listing.remedy));
        return {};
    }
    const std::string record = staging_record_text(listing.held_source_text, name,
                                                   platform::to_local(clock_()), document_accepted);
    int counter = 0;
    std::string failure;
    if (auto staged_name = move_to_free_name(*listing.held_source, name, *listing.held_staging,
                                             name, counter, failure)) {
        return with_record(listing, file, *staged_name, counter, record);
    }
    log::error("Failed to stage {}: {}", source, failure);
    report(
        fmt::format("{} could not be moved to staging ({}); it stays in its folder and is "
                    "tried again at the next cycle.",
                    source, failure));
    return {};
}

// The record beside the file staged as name; a document of the record's name moves the
// file on to the next free name. A record that cannot be written sends the file back to
// its source folder at once.
std::string FileProcessor::with_record(Listing& listing, const ListedFile& file, std::string name,
                                       int counter, const std::string& record) {
    const platform::OpenFolder& staging = *listing.held_staging;
    const fs::path& folder = listing.held_staging_path;
    const std::string listed_name(listing.tree.name_of(file));
    while (true) {
        try {
            staging.write_file(name + std::string(STAGING_RECORD_SUFFIX), record);
            return joined(folder, name);
        } catch (const platform::FileExistsError&) {
            ++counter;
            std::string failure;
            auto next = move_to_free_name(staging, name, staging, listed_name, counter, failure);
            if (!next) {
                report(
                    fmt::format("{} stays in staging without its record; recovery returns it "
                                "to its folder.",
                                path_text(folder / utf8_path(name))));
                return {};
            }
            name = std::move(*next);
        } catch (const OSError& e) {
            const fs::path source = listing.tree.folders[file.folder].path / utf8_path(listed_name);
            try {
                staging.move_file(name, *listing.held_source, listed_name);
                report(record_failure(source, e.what()));
            } catch (const OSError& back) {
                report(
                    fmt::format("{} stays in staging without its record ({}; {}); recovery "
                                "returns it to its folder.",
                                path_text(folder / utf8_path(name)), e.what(), back.what()));
            }
            return {};
        }
    }
}

std::optional<platform::OpenFolder> FileProcessor::open_watched(const fs::path& listed,
                                                                const fs::path& watched) {
    try {
        return open_working_folder(config_, watched, false);
    } catch (const platform::LinkRefusedError& e) {
        report_refused(e.what());
    } catch (const OSError& e) {
        std::error_code ec;
        if (fs::is_directory(fs::symlink_status(watched, ec))) {
            report(
                fmt::format("The folder {} cannot be opened ({}); its files wait until the "
                            "service account may read it.",
                            path_text(watched), e.what()));
        } else {
            log::warning("Upload directory missing: {}", path_text(listed));
        }
    }
    return std::nullopt;
}

bool FileProcessor::move_to_unsupported(const Listing& listing, const fs::path& file,
                                        std::string_view reason, std::string_view extension) {
    try {
        const std::string cleaned = clean_retry_marker(path_text(file.filename()));
        const fs::path root = config_.get_base_path() / UNSUPPORTED_DIR_NAME;
        const fs::path below = fs::path(format_date(platform::to_local(clock_()))) /
                               listing.watched.filename() /
                               utf8_path(make_perfile_folder_name(cleaned));
        // Both folders walked without following a link: a folder swapped for one since the
        // listing must neither send a file from elsewhere into the tree nor one of ours out.
        const auto from = listing.watched_root.below(
            file.parent_path().lexically_relative(listing.watched), false);
        const auto to = open_working_folder(config_, root / below, true);
        from.move_file(path_text(file.filename()), to, cleaned);
        nlohmann::ordered_json record;
        record["filename"] = cleaned;
        record["original_path"] = path_text(fs::absolute(file.parent_path()) / utf8_path(cleaned));
        record["move_timestamp"] = format_timestamp(platform::to_local(clock_()));
        record["reason"] = reason;
        record["extension"] = extension;
        publish_record(to, std::string(RECORD_FILE_NAME), record_text(record, 4));
        return true;
    } catch (const platform::LinkRefusedError& e) {
        log::error("Failed to move file {} to unsupported: {}", path_text(file), e.what());
        report(fmt::format("{} stays in its folder: {}", path_text(file), e.what()));
        return false;
    } catch (const std::exception& e) {
        log::error("Failed to move file {} to unsupported: {}", path_text(file), e.what());
        return false;
    }
}

PendingCompanions FileProcessor::pending_companions() const {
    return PendingCompanions(config_.get_base_path() / utf8_path(SYSTEM_DIR_NAME));
}

bool FileProcessor::has_allowed_extension(std::string_view file_name) const {
    return extension_allowed(last_suffix(file_name));
}

bool FileProcessor::extension_allowed(std::string_view suffix) const {
    return allowed_extensions_.empty() || allowed_extensions_.contains(std::string(suffix));
}

bool FileProcessor::is_ready(const fs::path& folder, std::string_view name, const ListedFile& file,
                             system_clock::time_point now, bool skip_cutoff) const {
    const system_clock::time_point modified =
        file.modified_ns
            ? system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
                  std::chrono::nanoseconds(*file.modified_ns)))
            : modification_time(folder / utf8_path(name));
    if (modified <= now - std::chrono::seconds(AGE_DELAY_SECONDS)) {
        return true;
    }
    return skip_cutoff && settled(joined(folder, name));
}

bool FileProcessor::is_locked(const fs::path& file) const {
    if (config_.platform_manager) {
        try {
            return config_.platform_manager->is_file_locked(file);
        } catch (const std::exception& e) {
            log::debug("Lock test of {} failed: {}", path_text(file), e.what());
        }
    }
    return cannot_open_for_writing(file);
}

bool FileProcessor::is_locked(const platform::OpenFolder& folder, const std::string& name,
                              const std::string& file) const {
    if (config_.platform_manager) {
        try {
            return config_.platform_manager->is_file_locked(folder, name);
        } catch (const std::exception& e) {
            log::debug("Lock test of {} failed: {}", file, e.what());
        }
    }
    return cannot_open_for_writing(file);
}

void FileProcessor::notify_skipped(int count) const {
    try {
        const std::string title =
            config_.translate("skipped_files_title", "Unsupported Files Skipped");
        const std::string message =
            fmt::format(fmt::runtime(config_.translate("skipped_files_message",
                                                       "{} file(s) skipped (unsupported format).")),
                        count);
        get_notification_service().notify(title, message);
    } catch (const std::exception& e) {
        log::debug("Skipped-files notice failed: {}", e.what());
    }
}

// One record of the journal of accepted files, forced to disk, holds the whole batch; only
// where it cannot be written are the batch's staging records marked instead.
void FileProcessor::mark_accepted(const std::vector<fs::path>& staged_files) {
    try {
        AcceptedJournal(open_temp_dir().path()).record(staged_files);
    } catch (const std::exception& e) {
        log::warning(
            "The journal of accepted files cannot be written ({}); the staging records are "
            "marked instead.",
            e.what());
        mark_in_records(config_, temp_dir_path(), staged_files);
    }
}

void FileProcessor::backup_files(const std::vector<fs::path>& staged_files) {
    backup_.backup_files(staged_files, on_backed_up);
}

void FileProcessor::report(std::string text) {
    reports_.report(std::move(text));
}

void FileProcessor::report_refused(std::string text) {
    reports_.report_refused(std::move(text));
}

std::vector<std::string> FileProcessor::take_reports() {
    return reports_.take();
}

void FileProcessor::prune_empty_staging_dirs(const fs::path& start) {
    prune_empty_folders(config_, temp_dir_path(), start);
}

void FileProcessor::finish_interrupted_backup() {
    backup_.finish_interrupted();
}

int FileProcessor::cleanup_old_backups() {
    return backup_.cleanup_old_backups();
}

int FileProcessor::scan_pending_files(const std::vector<fs::path>& upload_dirs) {
    const auto now = clock_();
    int pending = 0;
    for (const auto& watched : upload_dirs) {
        try {
            open_working_folder(config_, without_trailing_separator(watched), false);
        } catch (const OSError&) {
            continue;
        }
        const auto tree = list_watched_folder(watched);
        for (std::size_t i = 0; i < tree.files_before_error; ++i) {
            const auto& file = tree.files[i];
            const fs::path path = tree.path_of(file);
            try {
                const std::string_view name = tree.name_of(file);
                if (!name.ends_with(".tmp") && !ends_with_ignoring_case(name, COMPANION_SUFFIX) &&
                    is_ready(tree.folders[file.folder].path, name, file, now, false) &&
                    !is_locked(path)) {
                    ++pending;
                }
            } catch (const std::exception& e) {
                log::debug("Pending check of {} failed: {}", path_text(path), e.what());
            }
        }
    }
    return pending;
}

bool has_allowed_extension(const ConfigFact& config, std::string_view file_name) {
    const auto allowed = parse_allowed_extensions(config.get(SETTINGS, "allowed_extensions"));
    return allowed.empty() || allowed.contains(last_suffix(file_name));
}

}  // namespace tarvel::core
