#pragma once
// The staged files that the backend accepted, one record per batch in the staging
// folder, each forced to disk once with the folder's entry for it: a batch of any size
// costs two disk flushes, and recovery after a crash or a power cut backs the files up
// instead of sending them again. The journal lives from a batch's answer to the backup
// of the cycle's accepted files; a file whose backup fails has its own staging record
// marked instead.
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tarvel::core {

// Hidden, as no staged file is, in the staging folder itself: ".accepted-1", ".accepted-2"...
inline constexpr std::string_view ACCEPTED_JOURNAL_PREFIX = ".accepted-";
// The record a batch would get if the backend accepts all of it, written before its
// request goes out; never read as a record of the journal.
inline constexpr std::string_view PREPARED_RECORD_NAME = ".accepting";

class AcceptedJournal {
  public:
    explicit AcceptedJournal(std::filesystem::path staging);

    // Before a batch's request goes out: the record of all of its files, whole and forced
    // to disk under the prepared name, so that an answer that accepts the whole batch
    // needs no flush of the record's content before it is named. One that cannot be
    // written is logged, and the answer's record is then written whole as always.
    void prepare(const std::vector<std::filesystem::path>& files);
    // Removes a prepared record that no answer took. Never throws.
    void drop_prepared();
    // Writes the batch's files as one new record: the prepared one renamed where it
    // names exactly these files, else written whole and forced to disk under a temporary
    // name, then renamed; then the folder is forced to disk. Throws OSError when it
    // cannot.
    void record(const std::vector<std::filesystem::path>& files);
    // The files of every record that reads as one.
    std::set<std::filesystem::path> files() const;
    // Removes every record; one that cannot go is logged.
    void clear();

  private:
    std::string text_of(const std::vector<std::filesystem::path>& files) const;

    std::filesystem::path staging_;
};

}  // namespace tarvel::core
