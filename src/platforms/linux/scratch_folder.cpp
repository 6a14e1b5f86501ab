/*
 * Makes a uniquely named folder under the temporary directory when constructed and deletes it with
 * its contents when destroyed. Errors during deletion are dropped, because a destructor must not
 * throw.
 */
#include "platforms/base/scratch_folder.hpp"

#include <stdlib.h>

#include <string>
#include <system_error>

#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

ScratchFolder::ScratchFolder(std::string_view prefix) {
    std::error_code ec;
    const fs::path below = fs::temp_directory_path(ec);
    if (ec) {
        throw OSError(fmt::format(
            "The temporary folder is not usable ({}); point TMPDIR to a folder that exists",
            ec.message()));
    }
    // mkdtemp overwrites the six X's in place, so pattern holds the real folder name afterwards.
    std::string pattern = (below / prefix).string() + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw_os_error("mkdtemp", pattern);
    }
    path_ = pattern;
}

ScratchFolder::~ScratchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace tarvel::platform
