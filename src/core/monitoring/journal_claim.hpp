#pragma once
// How much of a client's error journal has reached a mailbox: the delivered positions in
// delivered.json beside the journal files, shared by the client's own mailer and the
// monitor service. Whoever mails records holds the claim on the journal from reading
// them until their positions are stored, so that no record is mailed twice.
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/monitoring/error_journal.hpp"
#include "platforms/base/file_lock.hpp"

namespace tarvel::core {

inline constexpr std::string_view DELIVERED_FILE = "delivered.json";

class JournalClaim {
  public:
    // The claim on a journal folder (an error-events folder), tried once without
    // waiting; none while the other side mails from it.
    static std::optional<JournalClaim> try_take(const std::filesystem::path& folder);

    const std::filesystem::path& folder() const { return folder_; }
    // The journal's files, oldest day first.
    std::vector<std::filesystem::path> files() const;
    // The delivered positions by full path; the seed while nothing was ever stored.
    JournalPositions delivered(const JournalPositions& seed) const;
    // Stores the positions of those of the folder's files that still exist.
    void store(const JournalPositions& positions) const;

  private:
    JournalClaim(std::filesystem::path folder, platform::FileLock lock);

    std::filesystem::path folder_;
    platform::FileLock lock_;
};

}  // namespace tarvel::core
