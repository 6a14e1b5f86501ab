/*
 * Keeps a small JSON record in the staging folder: the batch's file names and a flag telling
 * whether the whole request has gone out. mark fills the list in memory and writes it with the
 * flag unset; mark_sent writes that same list again with the flag set, so it relies on an earlier
 * mark on the same object. interrupted reads only the disk, so an object made after a restart can
 * answer it. File errors end in a log warning, since the note must not stop an upload.
 */
#include "core/upload/batch_in_flight.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "common/log.hpp"
#include "common/path_text.hpp"
#include "core/upload/staging_record.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {
namespace fs = std::filesystem;

BatchInFlight::BatchInFlight(fs::path staging) : staging_(std::move(staging)) {}

void BatchInFlight::mark(const std::vector<fs::path>& files) {
    files_.clear();
    for (const auto& file : files) {
        // Names are kept relative with forward slashes: with staging at /t, /t/Inbox/a.pdf is
        // noted as Inbox/a.pdf, and interrupted joins it to the staging folder again.
        files_.push_back(file.lexically_relative(staging_).generic_string());
    }
    try {
        write(false, true);
    } catch (const std::exception& e) {
        log::warning("The batch in flight cannot be noted in {}: {}", path_text(staging_),
                     e.what());
    }
}

// Not forced to disk: where a power cut loses it, the crash counts against the batch,
// as it would have before the request was sent whole.
void BatchInFlight::mark_sent() {
    try {
        write(true, false);
    } catch (const std::exception& e) {
        log::warning("The batch in flight cannot be noted as sent in {}: {}", path_text(staging_),
                     e.what());
    }
}

void BatchInFlight::clear() {
    files_.clear();
    try {
        platform::OpenFolder::open(staging_).remove(std::string(BATCH_IN_FLIGHT_NAME));
    } catch (const std::exception& e) {
        log::warning("The note of the batch in flight in {} cannot be removed: {}",
                     path_text(staging_), e.what());
    }
}

std::set<fs::path> BatchInFlight::interrupted() const {
    std::set<fs::path> files;
    try {
        const auto folder = platform::OpenFolder::open(staging_);
        const auto record = read_record(folder, std::string(BATCH_IN_FLIGHT_NAME));
        if (!record) {
            return files;
        }
        const auto sent = record->find("sent");
        const auto listed = record->find("files");
        // A set flag blames no file, and neither does a missing or mistyped member. The type is
        // tested before get, which throws on a mismatch.
        if (sent == record->end() || !sent->is_boolean() || sent->get<bool>() ||
            listed == record->end() || !listed->is_array()) {
            return files;
        }
        for (const auto& name : *listed) {
            if (name.is_string()) {
                // Normalised because recovery looks its files up by their normalised paths.
                files.insert((staging_ / utf8_path(name.get<std::string>())).lexically_normal());
            }
        }
    } catch (const std::exception& e) {
        log::warning("The note of the batch in flight in {} cannot be read: {}",
                     path_text(staging_), e.what());
    }
    return files;
}

void BatchInFlight::write(bool sent, bool durable) {
    nlohmann::ordered_json record;
    record["files"] = files_;
    record["sent"] = sent;
    const auto folder = platform::OpenFolder::open(staging_);
    platform::ExclusiveFile file =
        replace_record(folder, std::string(BATCH_IN_FLIGHT_NAME), record_text(record, -1));
    if (durable) {
        // Content first, then the folder: on POSIX systems syncing a file does not by itself make
        // its directory entry last.
        file.sync();
        file.close();
        folder.sync();
    } else {
        file.close();
    }
}

}  // namespace tarvel::core
