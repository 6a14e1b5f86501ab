/*
 * Builds an ext4 image, mounts it through a loop device and imitates a power cut on it. A cut
 * throttles the device, waits until it is idle, copies the image and lifts the throttle; boot_copy
 * then puts the copy in the image's place and mounts it. held_ and mounted_ record what is still
 * to be undone, and the destructor goes by them when a step has thrown midway. boot_copy needs an
 * earlier cut, since it consumes the copy.
 */
#include "support/loop_disk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <random>
#include <thread>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A held device may write one byte a second, so a held block waits for hours.
constexpr const char* THROTTLE_FILE = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device";
constexpr std::chrono::milliseconds IN_FLIGHT_LIMIT = 10s;
constexpr std::chrono::milliseconds UNMOUNT_LIMIT = 10s;

// Looks in fixed folders instead of PATH, which may lack the sbin folders.
fs::path system_tool(const std::string& name) {
    for (const char* folder : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        if (const fs::path tool = fs::path(folder) / name; ::access(tool.c_str(), X_OK) == 0) {
            return tool;
        }
    }
    throw LoopDiskRefused(name + " is not installed (e2fsprogs, util-linux)");
}

ProcessResult run_tool(const std::string& name, const std::vector<std::string>& args) {
    return run_program(system_tool(name), args);
}

void write_control(const std::string& line) {
    std::ofstream control(THROTTLE_FILE);
    control << line << '\n';
    // Forces the line out now, so that a refusal by the kernel shows in the stream state checked
    // next rather than being lost when the stream closes.
    control.flush();
    if (!control) {
        throw std::runtime_error(fmt::format("cannot write \"{}\" to {}", line, THROTTLE_FILE));
    }
}

// Fresh random bytes, so that old blocks on the disk cannot pass for the probe's content.
std::string random_content(std::size_t size) {
    std::mt19937_64 random{std::random_device{}()};
    std::string content(size, '\0');
    for (auto& c : content) {
        c = static_cast<char>(random());
    }
    return content;
}

void sync_path(const fs::path& path) {
    // fsync accepts a read-only descriptor, which is also the way to open a folder for it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        if (fd >= 0) {
            ::close(fd);
        }
        throw std::runtime_error("cannot force " + path.string() + " to disk");
    }
    ::close(fd);
}

bool holds(const fs::path& file, const std::string& content) {
    std::error_code ec;
    // The check comes first so that a file lost in the cut counts as not held, without being read.
    return fs::is_regular_file(file, ec) && read_file(file) == content;
}

}  // namespace

LoopDisk::LoopDisk(const fs::path& folder, std::uintmax_t size_bytes)
    : image_(folder / "disk.img"),
      copy_(folder / "disk-after-cut.img"),
      mount_point_(folder / "disk") {
    if (::geteuid() != 0) {
        throw LoopDiskRefused("a loop-mounted disk needs root");
    }
    if (::access(THROTTLE_FILE, W_OK) != 0) {
        throw LoopDiskRefused(fmt::format(
            "writes to a loop device cannot be held here: no blkio controller of cgroup v1 "
            "({})",
            THROTTLE_FILE));
    }
    fs::create_directories(mount_point_);
    std::ofstream(image_, std::ios::trunc).close();
    // Growing the empty file sets its length without writing data, so the image starts out sparse.
    fs::resize_file(image_, size_bytes);
    // -F lets mkfs work on a regular file instead of a block device.
    const auto made = run_tool("mkfs.ext4", {"-q", "-F", image_.string()});
    if (made.exit_code != 0) {
        throw std::runtime_error("mkfs.ext4 failed: " + made.err);
    }
    // A failed mount is reported as a refusal, unlike a failed mkfs, because it shows that this
    // machine does not allow loop devices.
    try {
        mount();
    } catch (const std::runtime_error& e) {
        throw LoopDiskRefused(std::string("loop devices are refused here: ") + e.what());
    }
}

LoopDisk::~LoopDisk() {
    try {
        // The hold goes first: unmounting writes out cached data and would wait on a throttled
        // device. Exceptions end here, since a destructor must not let them out.
        if (!held_.empty()) {
            release_writes();
        }
        if (mounted_) {
            unmount();
        }
    } catch (const std::exception& e) {
        fmt::print(stderr, "The loop disk at {} was not released: {}\n", mount_point_.string(),
                   e.what());
    }
    std::error_code ec;
    fs::remove(image_, ec);
    fs::remove(copy_, ec);
}

std::string LoopDisk::device_numbers() const {
    // st_dev of a path inside the mount names the device below it, so this needs the disk mounted.
    // Major 7 and minor 3 give "7:3".
    struct stat status {};
    if (::stat(mount_point_.c_str(), &status) != 0) {
        throw std::runtime_error("cannot look at " + mount_point_.string());
    }
    return fmt::format("{}:{}", major(status.st_dev), minor(status.st_dev));
}

void LoopDisk::hold_writes() {
    // Set before the write, so that the destructor tries to lift the hold even when this write
    // reports a failure.
    held_ = device_numbers();
    write_control(held_ + " 1");
}

void LoopDisk::release_writes() {
    // A rate of 0 removes the limit: "7:3 0" undoes "7:3 1". held_ is cleared only once that has
    // worked, which leaves the destructor another try.
    write_control(held_ + " 0");
    held_.clear();
}

// The requests the loop device took before the hold have all reached the image once
// it counts none in flight.
void LoopDisk::wait_for_writes_in_flight() const {
    const fs::path counts = fs::path("/sys/dev/block") / held_ / "inflight";
    const bool idle = wait_until(
        [&] {
            // The values stay -1 when the file cannot be opened, so a missing count is not taken
            // for an idle device.
            long reads = -1;
            long writes = -1;
            std::ifstream(counts) >> reads >> writes;
            return reads == 0 && writes == 0;
        },
        IN_FLIGHT_LIMIT);
    if (!idle) {
        throw std::runtime_error("the loop device still had requests in flight after the hold");
    }
}

void LoopDisk::cut() {
    hold_writes();
    wait_for_writes_in_flight();
    // Runs while the hold is on, so the image does not change under the copy.
    const auto copied = run_tool("cp", {"--sparse=always", "--", image_.string(), copy_.string()});
    // Lifted before the copy's result is looked at, so a failed cp does not leave the device held.
    release_writes();
    if (copied.exit_code != 0) {
        throw std::runtime_error("the image could not be copied: " + copied.err);
    }
}

FsckResult LoopDisk::boot_copy() {
    // Comes before the rename: whatever the old file system still writes while unmounting goes to
    // the old image, which the rename then replaces.
    unmount();
    fs::rename(copy_, image_);
    // -f checks even a file system marked as clean, and -y answers yes to each repair. The exit
    // code is handed back unjudged; an unusable copy shows when mount throws.
    const auto checked = run_tool("e2fsck", {"-fy", image_.string()});
    mount();
    return {checked.exit_code, checked.out + checked.err};
}

CutProbe LoopDisk::probe_cut() {
    const fs::path synced = mount_point_ / "probe-synced";
    const fs::path unsynced = mount_point_ / "probe-unsynced";
    const std::string synced_content = random_content(64 * 1024);
    const std::string unsynced_content = random_content(64 * 1024);
    write_file(synced, synced_content);
    sync_path(synced);
    // Syncing the file alone need not save its name; the folder's entry is forced to disk too.
    sync_path(mount_point_);
    // Written after both syncs, so that neither of them can carry it to disk.
    write_file(unsynced, unsynced_content);
    cut();
    CutProbe probe;
    probe.fsck = boot_copy();
    // Both probes are read from the copy, which boot_copy has mounted at the same path.
    probe.synced_intact = holds(synced, synced_content);
    probe.unsynced_intact = holds(unsynced, unsynced_content);
    std::error_code ec;
    fs::remove(synced, ec);
    fs::remove(unsynced, ec);
    return probe;
}

void LoopDisk::mount() {
    const auto mounted =
        run_tool("mount", {"-t", "ext4", "-o", "loop", image_.string(), mount_point_.string()});
    if (mounted.exit_code != 0) {
        throw std::runtime_error("mount -o loop failed: " + mounted.err);
    }
    mounted_ = true;
}

// A process that used the disk may take a moment to let go of it after its death.
void LoopDisk::unmount() {
    ProcessResult last;
    const bool done = wait_until(
        [&] {
            // Tried again until it succeeds or the limit passes; last keeps the newest error for
            // the message below.
            last = run_tool("umount", {mount_point_.string()});
            return last.exit_code == 0;
        },
        UNMOUNT_LIMIT);
    if (!done) {
        // Detaches the mount from the folder at once, though the disk stays in use until its last
        // user lets go. mounted_ turns false so that the destructor does not try again.
        run_tool("umount", {"--lazy", mount_point_.string()});
        mounted_ = false;
        throw std::runtime_error(fmt::format("{} was busy and is only detached lazily: {}",
                                             mount_point_.string(), last.err));
    }
    mounted_ = false;
}

}  // namespace tarvel::test
