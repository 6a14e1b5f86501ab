#pragma once
// A folder mounted elsewhere through bindfs, a FUSE server in user space that stands in
// for a network share: changes made in the folder itself reach the mount without a
// change notice, as changes made on another machine reach a share.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

namespace tarvel::test {

class FuseMount {
  public:
    // None (with the reason in why) where bindfs or FUSE is missing or the mount is
    // refused; the mount point is made as needed.
    static std::unique_ptr<FuseMount> mount(const std::filesystem::path& source,
                                            const std::filesystem::path& mount_point,
                                            std::string& why);
    // Unmounts, also when a file below it is still open.
    ~FuseMount();
    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;

    const std::filesystem::path& path() const { return mount_point_; }

  private:
    explicit FuseMount(std::filesystem::path mount_point) : mount_point_(std::move(mount_point)) {}
    std::filesystem::path mount_point_;
};

}  // namespace tarvel::test
