#pragma once
// The documents of the soak and the power-cut runs, and where each one ended. Every
// file is tracked by the SHA-256 of its content; a document may have a companion
// (".dx_"), tracked as a file of its own. The files of one round appear together: they
// are written into a hidden folder, forced to disk and dated back, and the folder then
// takes its name in one rename, forced to disk too. Only then do they count.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tarvel::bench {

struct FlowShape {
    std::uintmax_t min_size = 1;
    std::uintmax_t max_size = 64 * 1024;  // sizes are spread evenly over their logarithm
    double companion_share = 0;           // of the documents
};

class DocumentFlow {
  public:
    explicit DocumentFlow(FlowShape shape) : shape_(shape) {}

    // Writes `count` documents (and their companions) into a new folder below `folder`.
    void add_round(const std::filesystem::path& folder, int count);
    // File name (documents and companions) to the SHA-256 of its content.
    const std::map<std::string, std::string>& files() const { return files_; }
    // Whether a tracked file still lies below one of the folders.
    bool pending_in(const std::vector<std::filesystem::path>& folders) const;

    std::mt19937_64& random() { return random_; }

  private:
    std::string content();

    FlowShape shape_;
    std::mt19937_64 random_{std::random_device{}()};
    std::map<std::string, std::string> files_;
    int documents_ = 0;
    int rounds_ = 0;
};

// Where a copy of a file was found at the end.
enum class Place { ARCHIVE, BACKUP, QUARANTINE, UNSUPPORTED, PENDING };

struct Places {
    std::filesystem::path archive;  // the backend's
    std::filesystem::path backup;
    std::filesystem::path quarantine;
    std::filesystem::path unsupported;
    // Folders searched for copies besides the archive: the upload tree, import sources.
    std::vector<std::filesystem::path> searched;
};

struct Accounting {
    int files = 0;
    int lost = 0;        // no intact copy anywhere
    int corrupted = 0;   // copies whose content differs from what was written
    int duplicated = 0;  // accepted by the backend more than once
    int archived_and_quarantined = 0;
    int quarantined_unsent = 0;  // in quarantine, never accepted
    int accepted_uploads = 0;
    std::map<Place, int> places;  // files with a copy in each place

    double percent(int count) const { return files > 0 ? 100.0 * count / files : 0; }
    std::string summary() const;
};

// Finds every copy of every tracked file and counts the backend's accepted uploads in
// its control record; notes each lost file and corrupted copy.
Accounting account(const DocumentFlow& flow, const Places& places,
                   const nlohmann::json& backend_record);

}  // namespace tarvel::bench
