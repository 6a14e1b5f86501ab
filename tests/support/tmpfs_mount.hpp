#pragma once
// A small file system in memory mounted on a folder, for tests of a full disk or of a
// second file system: unmounted when the mount goes, also after a failure and while a
// file below it is still open.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace tarvel::test {

class TmpfsMount {
  public:
    // None where the mount is refused (not root); the folder is made as needed. The
    // options are tmpfs's ("size=64k", "nr_inodes=1").
    static std::unique_ptr<TmpfsMount> mount(const std::filesystem::path& folder,
                                             const std::string& options);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

  private:
    explicit TmpfsMount(std::filesystem::path folder) : folder_(std::move(folder)) {}
    std::filesystem::path folder_;
};

}  // namespace tarvel::test
