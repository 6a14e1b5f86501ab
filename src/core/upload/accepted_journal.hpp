#pragma once
// The staged files that the backend accepted, one record per batch in the staging
// folder, each forced to disk once with the folder's entry for it: a batch of any size
// costs two disk flushes, and recovery after a crash or a power cut backs the files up
// instead of sending them again. The journal lives from a batch's answer to the backup
// of the cycle's accepted files; a file whose backup fails has its own staging record
// marked instead.
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

namespace tarvel::core {

// Hidden, as no staged file is, in the staging folder itself: ".accepted-1", ".accepted-2"...
inline constexpr std::string_view ACCEPTED_JOURNAL_PREFIX = ".accepted-";

class AcceptedJournal {
  public:
    explicit AcceptedJournal(std::filesystem::path staging);

    // Writes the batch's files as one new record, whole and forced to disk under a
    // temporary name, then renamed and the folder forced to disk. Throws OSError when it
    // cannot.
    void record(const std::vector<std::filesystem::path>& files);
    // The files of every record that reads as one.
    std::set<std::filesystem::path> files() const;
    // Removes every record; one that cannot go is logged.
    void clear();

  private:
    std::filesystem::path staging_;
};

}  // namespace tarvel::core
