/*
 * Guards and keeps the record of how far a journal folder has been mailed. A caller first takes
 * the claim, then reads the files and delivered positions, and stores new positions while the
 * claim object still lives, since the object owns the file lock. In memory positions are keyed by
 * full path, on disk by file name.
 */
#include "core/monitoring/journal_claim.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/config_storage.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

fs::path delivered_file(const fs::path& folder) {
    return folder / DELIVERED_FILE;
}

}  // namespace

JournalClaim::JournalClaim(fs::path folder, platform::FileLock lock)
    : folder_(std::move(folder)), lock_(std::move(lock)) {}

std::optional<JournalClaim> JournalClaim::try_take(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path lock_file = delivered_file(folder);
    lock_file += ".lock";
    auto lock = platform::FileLock::try_acquire(lock_file);
    if (!lock) {
        return std::nullopt;
    }
    return JournalClaim(folder, std::move(*lock));
}

std::vector<fs::path> JournalClaim::files() const {
    return journal_files(folder_);
}

// The file keeps file names, so that the two sides agree whatever path each reaches
// the folder by.
JournalPositions JournalClaim::delivered(const JournalPositions& seed) const {
    const fs::path file = delivered_file(folder_);
    // An existing file that holds an empty object gives empty positions, not the seed.
    if (!fs::exists(file)) {
        return seed;
    }
    const auto stored = parse_json(read_text(file), path_text(file));
    if (!stored.is_object()) {
        // Falling back to the seed here would count what earlier processes left unmailed as
        // delivered.
        throw ValueError("Invalid delivered positions: " + path_text(file));
    }
    JournalPositions positions;
    for (const auto& [name, position] : stored.items()) {
        // A negative, fractional or text value is dropped, and that file then has no position.
        if (position.is_number_unsigned()) {
            positions[path_text(folder_ / utf8_path(name))] = position.get<std::uint64_t>();
        }
    }
    return positions;
}

void JournalClaim::store(const JournalPositions& positions) const {
    // Built anew each time, so names of deleted journal files drop out.
    nlohmann::ordered_json stored = nlohmann::ordered_json::object();
    for (const auto& [path, position] : positions) {
        const fs::path file = utf8_path(path);
        if (file.parent_path() == folder_ && fs::exists(file)) {
            stored[path_text(file.filename())] = position;
        }
    }
    write_json(delivered_file(folder_), stored);
}

}  // namespace tarvel::core
