#include "support/fuse_mount.hpp"

#include <string>

#include "support/child_process.hpp"

namespace tarvel::test {
namespace fs = std::filesystem;

namespace {

constexpr const char* BINDFS = "/usr/bin/bindfs";
constexpr const char* FUSERMOUNT = "/usr/bin/fusermount3";

}  // namespace

std::unique_ptr<FuseMount> FuseMount::mount(const fs::path& source, const fs::path& mount_point,
                                            std::string& why) {
    if (!fs::exists(BINDFS) || !fs::exists("/dev/fuse")) {
        why = "bindfs or /dev/fuse is missing (scripts/install-deps installs bindfs and fuse3)";
        return nullptr;
    }
    fs::create_directories(mount_point);
    // Without the kernel's caches of names and status, a change made in the folder shows
    // on the mount at once, as a test expects it to.
    const auto result = run_program(
        BINDFS, {"-o", "attr_timeout=0,entry_timeout=0", source.string(), mount_point.string()});
    if (result.exit_code != 0) {
        why = "bindfs refused the mount: " + result.err;
        return nullptr;
    }
    return std::unique_ptr<FuseMount>(new FuseMount(mount_point));
}

FuseMount::~FuseMount() {
    run_program(FUSERMOUNT, {"-u", "-z", mount_point_.string()});
}

}  // namespace tarvel::test
