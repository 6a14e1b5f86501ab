/*
 * Keeps one JSON object on disk that maps a companion's normalized path to the backup record of
 * its document. Adding, removing and looking up each read the file afresh and hold nothing in
 * memory but its path, so a new object sees the notes an earlier one left. A change rewrites the
 * file from what was just read, and no lock is taken here, so calls that change it must not
 * overlap.
 */
#include "core/upload/pending_companions.hpp"

#include <nlohmann/json.hpp>

#include <system_error>
#include <utility>

#include "common/log.hpp"
#include "common/path_text.hpp"
#include "common/text.hpp"
#include "core/runtime/config_storage.hpp"
#include "core/upload/retry_marker.hpp"
#include "core/upload/staging_record.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

namespace {

// Needs no file on disk, so a companion that is gone still gives its key: "/in/x/../a.dx_" becomes
// "/in/a.dx_". A retry marker would stay in the key, so callers pass the path without it.
std::string key_of(const fs::path& companion) {
    return path_text(fs::absolute(companion).lexically_normal());
}

}  // namespace

bool is_companion(std::string_view name) {
    return ends_with_ignoring_case(clean_retry_marker(name), COMPANION_SUFFIX);
}

PendingCompanions::PendingCompanions(fs::path system_dir)
    : file_(std::move(system_dir) / utf8_path(PENDING_COMPANIONS_FILE_NAME)) {}

void PendingCompanions::add(const fs::path& companion, const std::string& document_record) {
    try {
        auto pending = read_record(file_).value_or(nlohmann::ordered_json::object());
        pending[key_of(companion)] = document_record;
        write_json(file_, pending);
    } catch (const std::exception& e) {
        log::warning("{} cannot be noted as a companion whose document was accepted: {}",
                     path_text(companion), e.what());
    }
}

void PendingCompanions::remove(const fs::path& companion) {
    std::error_code ec;
    if (!fs::exists(file_, ec)) {
        return;
    }
    try {
        auto pending = read_record(file_);
        if (!pending || pending->erase(key_of(companion)) == 0) {
            return;
        }
        // With the last note the file goes too, and later lookups end at the exists test until the
        // next add.
        if (pending->empty()) {
            fs::remove(file_);
        } else {
            write_json(file_, *pending);
        }
    } catch (const std::exception& e) {
        log::warning("The note of the companion {} cannot be removed: {}", path_text(companion),
                     e.what());
    }
}

std::optional<std::string> PendingCompanions::document_record(const fs::path& companion) const {
    std::error_code ec;
    if (!fs::exists(file_, ec)) {
        return std::nullopt;
    }
    const auto pending = read_record(file_);
    if (!pending) {
        return std::nullopt;
    }
    const auto found = pending->find(key_of(companion));
    if (found == pending->end() || !found->is_string()) {
        return std::nullopt;
    }
    return found->get<std::string>();
}

}  // namespace tarvel::core
