/*
 * Ties a tmpfs mount to an object's life; MNT_DETACH lets the unmount go through with files still
 * open.
 */
#include "support/tmpfs_mount.hpp"

#include <sys/mount.h>

namespace tarvel::test {

std::unique_ptr<TmpfsMount> TmpfsMount::mount(const std::filesystem::path& folder,
                                              const std::string& options) {
    std::filesystem::create_directories(folder);
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        return nullptr;
    }
    // make_unique could not call the private constructor.
    return std::unique_ptr<TmpfsMount>(new TmpfsMount(folder));
}

TmpfsMount::~TmpfsMount() {
    ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace tarvel::test
