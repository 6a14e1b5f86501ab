/*
 * Generates files of random content in rounds, remembers the SHA-256 of each under its name, and
 * later works out where the copies ended up. add_round is the only writer of that name-to-digest
 * map; pending_in and account look up names found on disk in it, after passing them through
 * clean_retry_marker. account first tallies intact copies per name, then counts accepted uploads
 * per name, and finally joins both over the tracked files. Names that no round wrote are ignored
 * in the folder walks.
 */
#include "document_flow.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "bench_support.hpp"
#include "core/upload/folder_importer.hpp"
#include "core/upload/retry_marker.hpp"
#include "crypto/crypto.hpp"

namespace tarvel::bench {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

constexpr const char* COMPANION_SUFFIX = ".dx_";
// Old enough for every age rule of staging and import.
constexpr std::chrono::minutes AGE = std::chrono::minutes(10);

[[noreturn]] void fail(const std::string& what, const fs::path& path) {
    throw std::runtime_error(fmt::format("cannot {} {}: {}", what, path.string(), strerror(errno)));
}

// Takes over the descriptor and closes it on success and failure alike, so callers must not use it
// afterwards.
void sync_fd(int fd, const fs::path& path) {
    if (::fsync(fd) != 0) {
        ::close(fd);
        fail("force to disk", path);
    }
    ::close(fd);
}

// Syncing a file does not guarantee that its directory entry survives a power cut; the folder
// needs its own fsync.
void sync_folder(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        fail("open", folder);
    }
    sync_fd(fd, folder);
}

// Written, dated back and forced to disk before the caller goes on.
void write_synced(const fs::path& file, const std::string& content) {
    // O_EXCL makes an existing file an error, so a tracked name is never silently overwritten.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        fail("create", file);
    }
    // write may take fewer bytes than offered, so each pass continues at `done`. Empty content
    // skips the loop and leaves an empty file.
    for (std::size_t done = 0; done < content.size();) {
        const ssize_t written = ::write(fd, content.data() + done, content.size() - done);
        if (written < 0) {
            ::close(fd);
            fail("write", file);
        }
        done += static_cast<std::size_t>(written);
    }
    // The date is set after the last write, which would otherwise renew it, and before the fsync,
    // so that it reaches the disk too.
    const auto then = std::chrono::system_clock::now() - AGE;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(then.time_since_epoch());
    const timespec times[2] = {{seconds.count(), 0}, {seconds.count(), 0}};
    if (::futimens(fd, times) != 0) {
        ::close(fd);
        fail("date back", file);
    }
    sync_fd(fd, file);
}

// Compares path text only, without resolving links. Against /a/b, /a/b/c gives "c" and is below,
// while /a/x gives "../x" and is not. An empty folder matches no absolute path.
bool below(const fs::path& file, const fs::path& folder) {
    const fs::path relative = file.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// Two copies in the same place make `copies` 2 but leave one entry in `places`.
struct Tally {
    int copies = 0;
    std::set<Place> places;
};

}  // namespace

std::string DocumentFlow::content() {
    // Drawing the logarithm evenly favours small files: between 1 and 65536 bytes, about half come
    // out below 256. min_size must be above 0 for the logarithm to be finite.
    const double low = std::log(static_cast<double>(shape_.min_size));
    const double high = std::log(static_cast<double>(shape_.max_size));
    const auto size = static_cast<std::size_t>(
        std::exp(std::uniform_real_distribution<double>(low, high)(random_)));
    std::string text(size, '\0');
    std::size_t i = 0;
    // Whole 8-byte words first, then single bytes: a size of 19 takes two words and three bytes.
    for (; i + 8 <= size; i += 8) {
        const std::uint64_t word = random_();
        std::memcpy(text.data() + i, &word, 8);
    }
    for (; i < size; ++i) {
        text[i] = static_cast<char>(random_());
    }
    return text;
}

void DocumentFlow::add_round(const fs::path& folder, int count) {
    // Both counters run on across rounds and folders, so names stay unique within a flow. The map
    // depends on this, since its key is the bare file name.
    const std::string name = fmt::format("round-{:04}", ++rounds_);
    const fs::path hidden = folder / ("." + name);
    fs::create_directories(hidden);
    std::map<std::string, std::string> written;
    std::bernoulli_distribution companion(shape_.companion_share);
    for (int i = 0; i < count; ++i) {
        const std::string document = fmt::format("doc-{:05}.pdf", documents_++);
        std::vector<std::string> names{document};
        if (companion(random_)) {
            names.push_back(document + COMPANION_SUFFIX);
        }
        for (const auto& file : names) {
            const std::string text = content();
            write_synced(hidden / file, text);
            written[file] = crypto::sha256_hex(text);
        }
    }
    // The entries inside must be on disk before the rename, or a power cut could leave the final
    // folder name with files missing. The second sync makes the rename itself last.
    sync_folder(hidden);
    fs::rename(hidden, folder / name);
    sync_folder(folder);
    // Merging last means that a round which throws earlier adds nothing to the map, and its files
    // are not later counted as lost.
    files_.merge(written);
}

bool DocumentFlow::pending_in(const std::vector<fs::path>& folders) const {
    for (const fs::path& folder : folders) {
        std::error_code ec;
        // A folder that cannot be opened sets ec and yields no entries, so a missing one holds
        // nothing pending.
        for (auto it = fs::recursive_directory_iterator(folder, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            if (it->is_regular_file() &&
                files_.contains(core::clean_retry_marker(it->path().filename().string()))) {
                return true;
            }
        }
    }
    return false;
}

std::string Accounting::summary() const {
    // A place without copies has no entry and prints as 0. A file with copies in two places counts
    // in both, so the places can add up to more than `files`.
    const auto at = [&](Place place) {
        const auto found = places.find(place);
        return found == places.end() ? 0 : found->second;
    };
    return fmt::format(
        "{} files, {} accepted uploads; archived {}, backed up {}, quarantined {}, "
        "unsupported {}, still pending {}",
        files, accepted_uploads, at(Place::ARCHIVE), at(Place::BACKUP), at(Place::QUARANTINE),
        at(Place::UNSUPPORTED), at(Place::PENDING));
}

Accounting account(const DocumentFlow& flow, const Places& places, const json& backend_record) {
    // The first match wins; a searched file outside the four named folders counts as pending.
    const auto place_of = [&](const fs::path& file) {
        if (below(file, places.archive)) {
            return Place::ARCHIVE;
        }
        if (below(file, places.backup)) {
            return Place::BACKUP;
        }
        if (below(file, places.quarantine)) {
            return Place::QUARANTINE;
        }
        return below(file, places.unsupported) ? Place::UNSUPPORTED : Place::PENDING;
    };
    Accounting result;
    std::map<std::string, Tally> tallies;
    std::vector<fs::path> roots{places.archive};
    roots.insert(roots.end(), places.searched.begin(), places.searched.end());
    for (const fs::path& root : roots) {
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(root, ec);
             !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
            const auto known =
                flow.files().find(core::clean_retry_marker(it->path().filename().string()));
            // is_regular_file follows links, hence the separate symlink test: a link is not a
            // copy.
            if (known == flow.files().end() || it->is_symlink() || !it->is_regular_file()) {
                continue;
            }
            // A corrupted copy stays out of the tally, so a file with no other copy counts as both
            // corrupted and lost.
            if (core::digest(it->path()) != known->second) {
                ++result.corrupted;
                note(fmt::format("corrupted copy: {}", it->path().string()));
                continue;
            }
            Tally& tally = tallies[known->first];
            ++tally.copies;
            tally.places.insert(place_of(it->path()));
        }
    }
    std::map<std::string, int> accepted;
    // The record must have an "uploads" key, as operator[] on a const json cannot add one. Entries
    // without "success" count as not accepted.
    for (const auto& upload : backend_record["uploads"]) {
        if (upload.value("success", false)) {
            ++accepted[upload.value("name", "")];
            ++result.accepted_uploads;
        }
    }
    for (const auto& [name, digest] : flow.files()) {
        ++result.files;
        // Looping over the tracked files, not the tallies, is what reveals lost ones: a name never
        // found gets an empty Tally here.
        const Tally& tally = tallies[name];
        if (tally.copies == 0) {
            ++result.lost;
            note(fmt::format("lost: {} ({})", name, digest));
        }
        for (const Place place : tally.places) {
            ++result.places[place];
        }
        const int sent = accepted[name];
        // Counts files, not surplus uploads: one accepted three times adds 1.
        result.duplicated += sent > 1 ? 1 : 0;
        if (tally.places.contains(Place::QUARANTINE)) {
            result.archived_and_quarantined += tally.places.contains(Place::ARCHIVE) ? 1 : 0;
            result.quarantined_unsent += sent == 0 ? 1 : 0;
        }
    }
    return result;
}

}  // namespace tarvel::bench
