#pragma once
// Moves the settled files of a client's mapped source folders (folders of other
// applications, network shares) into its "Upload Folders" tree just before a cycle, so
// the same cycle stages them. A move must never lose or duplicate a document even when
// the process dies or the share drops halfway: the copy goes to a hidden temporary
// file that is forced to disk and checked against a digest of the source, is published
// under its final name without replacing anything, and the source goes only after the
// published copy is verified. A journal written ahead of each step of a group of moves
// lets the next run finish or undo an interrupted move before it starts a new one;
// writing it once per group rather than per file keeps a run of small files near the
// speed of a plain copy.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.hpp"
#include "core/runtime/cancel_event.hpp"
#include "core/runtime/logging.hpp"
#include "platforms/base/open_folder.hpp"

namespace tarvel::core {

class ConfigFact;

inline constexpr std::string_view IMPORT_JOURNAL_NAME = "imports.json";
inline constexpr std::string_view IMPORTED_FOLDER_PREFIX = "Imported-";
inline constexpr std::size_t IMPORT_CHUNK_BYTES = 1048576;
// A file modified more recently may still be being written.
inline constexpr std::int64_t IMPORT_AGE_NANOSECONDS = 60000000000;
// A group of moves shares its journal writes and its flush to disk: at most this many
// files, and no more bytes than this after its first file.
inline constexpr std::size_t IMPORT_GROUP_FILES = 1000;
inline constexpr std::uintmax_t IMPORT_GROUP_BYTES = 64ull * 1024 * 1024;
// "Destination exists" texts reported per run; other errors are all reported.
inline constexpr std::size_t MAX_DESTINATION_EXISTS_TEXTS = 10;

// What identifies one state of a file's content without reading it.
struct Fingerprint {
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;  // since 1970-01-01 UTC

    bool operator==(const Fingerprint&) const = default;
};

// Throws OSError when the file cannot be read.
Fingerprint fingerprint(const std::filesystem::path& path);
// The SHA-256 of the content as 64 lower-case hexadecimal digits.
std::string digest(const std::filesystem::path& path);
// Gives the temporary file in the folder the destination's name, never replacing a file
// there. Throws platform::FileExistsError when the destination exists.
void publish(const platform::OpenFolder& folder, const std::string& temporary,
             const std::string& destination);

// One move that the journal names: what the next run needs to finish or undo it.
struct ImportJournalEntry {
    std::filesystem::path source;
    std::filesystem::path dest;
    std::filesystem::path temporary;
    Fingerprint fingerprint;
    std::string digest;
};
// The entries of an import journal's text; source names the journal in errors. Throws
// JSONDecodeError for text that is not JSON, ValueError "Invalid import journal:
// <source>" for any other shape.
std::vector<ImportJournalEntry> parse_import_journal(std::string_view text,
                                                     std::string_view source);

// The points of one move at which a crash leaves work for the journal's recovery.
enum class ImportStep {
    JOURNALED,  // the journal names the move, its digest not yet known; nothing is copied
    COPIED,     // the temporary file and the digest of the source are written, nothing
                // is published
    PUBLISHED,  // the destination is published and dated; the source still exists
};
// Called at every step of every move with the source file; lets tests stop the
// process exactly there.
using ImportStepHook = std::function<void(ImportStep, const std::filesystem::path& source)>;

class FolderImporter {
  public:
    // The journal is imports.json beside user.ini. The settings are read again at every
    // run and must outlive the importer.
    explicit FolderImporter(
        const ConfigFact& settings, Clock clock = [] { return std::chrono::system_clock::now(); },
        ImportStepHook on_step = {});

    const std::filesystem::path& journal_path() const { return journal_path_; }

    // Settles the journal, then moves the ready files of every mapping in order, under
    // the journal's storage lock for the whole run; returns how many were published. A
    // failing mapping is logged and noted in last_errors, and the next one follows. A
    // set cancel event ends the run at the next file or chunk. Throws, moving nothing
    // new, for a journal or folder_mappings that does not parse or a journal entry
    // that cannot be settled.
    int run(const CancelEvent* cancel = nullptr);
    // The errors of the last run, with at most MAX_DESTINATION_EXISTS_TEXTS texts about
    // taken destinations.
    const std::vector<std::string>& last_errors() const { return last_errors_; }

  private:
    using Entry = ImportJournalEntry;
    struct Mapping {
        std::filesystem::path source;
        std::filesystem::path target_folder;
    };
    // Whether the run goes on after a step.
    enum class Flow { GO_ON, CANCELLED };
    // The folders of a group's temporary files, held open from their copy to their publish.
    using Folders = std::map<std::filesystem::path, platform::OpenFolder>;
    // A file of the group being gathered.
    struct Candidate {
        std::filesystem::path source;
        std::filesystem::path dest;
        Fingerprint before;
        std::int64_t changed_ns = 0;  // the source's status change time
    };

    std::vector<Entry> read_journal() const;
    void write_journal() const;
    void settle_journal();
    void settle(const Entry& entry);

    nlohmann::ordered_json read_mappings() const;
    Mapping prepare(const nlohmann::ordered_json& record) const;
    Flow import_folder(const Mapping& mapping, const std::filesystem::path& folder,
                       const CancelEvent* cancel, int& moved);
    // The source folder whose files are being looked at, with their target folder.
    struct SourceFolder;
    Flow import_file(SourceFolder& folder, const std::string& name, const CancelEvent* cancel,
                     int& moved);
    Flow add_to_group(Candidate candidate, const CancelEvent* cancel, int& moved);
    Flow commit_group(const CancelEvent* cancel, int& moved);
    Flow copy_group(const CancelEvent* cancel, Folders& folders, std::vector<bool>& copied);
    void discard_temporary(const Folders& folders, const Entry& entry) const;
    std::vector<bool> publish_group(const std::vector<Candidate>& group, const Folders& folders,
                                    std::vector<bool> copied);
    bool still_in_place(const std::filesystem::path& folder, const platform::OpenFolder& made_in);
    void delete_sources(const std::vector<Candidate>& group, const std::vector<bool>& published,
                        int& moved);
    bool unchanged(const Candidate& candidate) const;
    bool settled(const std::filesystem::path& file) const;
    bool settled(const platform::OpenFolder& folder, const std::string& name,
                 const platform::FileStatus& status) const;
    platform::OpenFolder destination_folder(const std::filesystem::path& folder, bool create) const;
    std::optional<std::string> copy(const std::filesystem::path& source,
                                    const platform::OpenFolder& folder,
                                    const std::string& temporary, const CancelEvent* cancel) const;
    void note(std::string text);
    void step(ImportStep point, const std::filesystem::path& source) const;

    const ConfigFact& settings_;
    Clock clock_;
    ImportStepHook on_step_;
    std::filesystem::path journal_path_;
    std::vector<Entry> journal_;
    // The journal as written last differs from journal_.
    bool journal_stale_ = false;
    std::vector<Candidate> group_;
    std::uintmax_t group_bytes_ = 0;
    std::vector<std::string> last_errors_;
    std::size_t destination_texts_ = 0;
};

}  // namespace tarvel::core
