#pragma once
// A folder of the process's own for a passing job: made fresh below the system's
// temporary folder, open to its owner only, under a name that no other account could
// have taken beforehand, and removed with all it holds when the object goes.
#include <filesystem>
#include <string_view>

namespace tarvel::platform {

class ScratchFolder {
  public:
    // The folder's name begins with the prefix. Throws OSError when none can be made.
    explicit ScratchFolder(std::string_view prefix);
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace tarvel::platform
