#pragma once
// An ext4 file system in an image file, loop-mounted, whose power can be cut. A cut
// holds every further write to the loop device, waits for the writes in flight and
// copies the image file: the loop device writes into the image's page cache, so the
// copy holds exactly what reached the device by then, and nothing that still sat in
// the mounted file system's page cache. The copy, journal-replayed with e2fsck, is
// then mounted in place of the old disk, as a machine coming back after the cut.
//
// Needs root, loop devices and the blkio controller of cgroup v1 (its write throttle
// holds the device's writes); LoopDiskRefused says which is missing.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace tarvel::test {

class LoopDiskRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

struct FsckResult {
    int exit_code = 0;  // 0 clean, 1 errors corrected, 4 and above errors left
    std::string output;
};

// What a cut did to two probe files written just before it, one forced to disk.
struct CutProbe {
    bool synced_intact = false;
    bool unsynced_intact = false;
    FsckResult fsck;
};

class LoopDisk {
  public:
    // A fresh image of the size in the folder, mounted at folder/"disk".
    LoopDisk(const std::filesystem::path& folder, std::uintmax_t size_bytes);
    // Releases the hold, unmounts and removes the images, also after a failure.
    ~LoopDisk();
    LoopDisk(const LoopDisk&) = delete;
    LoopDisk& operator=(const LoopDisk&) = delete;

    const std::filesystem::path& mount_point() const { return mount_point_; }

    // The power cut: the device takes no more writes; the image is copied as the device
    // holds it; then the device takes writes again (they no longer matter). Processes
    // that use the disk should be frozen before and killed after.
    void cut();
    // After a cut, once no process uses the disk: unmounts it, replays the copy's
    // journal and mounts the copy in its place. Throws when the copy cannot be mounted.
    FsckResult boot_copy();

    // The device takes no more writes until release_writes: a flush waits meanwhile, and
    // what the file system shows is not on the disk.
    void hold_writes();
    void release_writes();

    // Writes two probe files, one of them forced to disk, cuts, boots the copy and
    // reports what the copy kept; the probes are removed again.
    CutProbe probe_cut();

  private:
    std::string device_numbers() const;
    void wait_for_writes_in_flight() const;
    void mount();
    void unmount();

    std::filesystem::path image_;
    std::filesystem::path copy_;
    std::filesystem::path mount_point_;
    bool mounted_ = false;
    std::string held_;  // "major:minor" of the held device, empty when none is held
};

}  // namespace tarvel::test
