#pragma once
// Companions the archive refused although it accepted their document: each goes back to
// its folder alone, under its own retry marker, and must not be taken there for a
// companion whose document is missing. Noted in "System/pending-companions.json": the
// companion's path in its folder without retry marker, with the backup record of its
// document ("" when that is not known).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvel::core {

// The ending of a companion: a file that travels with the file of the same name
// without that ending.
inline constexpr std::string_view COMPANION_SUFFIX = ".dx_";
// True when the name, without retry marker, ends in COMPANION_SUFFIX in any letter case.
bool is_companion(std::string_view name);

inline constexpr std::string_view PENDING_COMPANIONS_FILE_NAME = "pending-companions.json";

class PendingCompanions {
  public:
    // system_dir is the upload tree's "System" folder.
    explicit PendingCompanions(std::filesystem::path system_dir);

    // Each logs a note that cannot be written or read and goes on: at worst a companion
    // is taken for one whose document is missing, as before.
    void add(const std::filesystem::path& companion, const std::string& document_record);
    void remove(const std::filesystem::path& companion);
    // The backup record of the companion's document; none when it is not pending.
    std::optional<std::string> document_record(const std::filesystem::path& companion) const;

  private:
    std::filesystem::path file_;
};

}  // namespace tarvel::core
