/*
 * Keeps the machine's 32-byte key in a file and reads the machine id. machine_key_bytes drives the
 * rest: it finds the path, reads the file and, only if there is none, has create_key make one
 * before reading again. The key is prepared under a temporary name with its final mode, group and
 * content, and gets its real name last. Errors on the way throw, while a problem with the group
 * does not stop the creation.
 */
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/system.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t MACHINE_KEY_SIZE = 32;
// Group members may read the key but not change it, which is why the group is set before the key
// gets its name.
constexpr mode_t MACHINE_KEY_MODE = 0640;
constexpr const char* DEFAULT_MACHINE_KEY = "/etc/brovik-tarvel/machine.key";
constexpr const char* MACHINE_KEY_GROUP = "brovik-tarvel";
constexpr const char* MACHINE_ID_FILE = "/etc/machine-id";

// The environment variable wins over the default path unless it is empty.
fs::path machine_key_path() {
    const char* configured = std::getenv("TARVEL_MACHINE_KEY");
    return (configured != nullptr && *configured != '\0') ? fs::path(configured)
                                                          : fs::path(DEFAULT_MACHINE_KEY);
}

// Reads the whole key file; none when it does not exist.
std::optional<std::string> read_key(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Any other error, such as a refused permission, must not look like a missing key, or the
        // caller would try to create one.
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_os_error("open", path);
    }
    std::string content;
    std::array<char, 64> buffer{};
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // Saved before close(), which can change errno.
            const int error = errno;
            ::close(fd);
            throw_os_error(error, "read", path);
        }
        // Zero bytes mean the end of the file; an empty file therefore gives an empty string, not
        // none.
        if (n == 0) {
            break;
        }
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// A missing group or a failed lookup is passed over in silence, and a refused fchown() only leaves
// a warning.
void give_to_service_group(int fd, const fs::path& path) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(MACHINE_KEY_GROUP, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return;
    }
    if (::fchown(fd, static_cast<uid_t>(-1), found->gr_gid) != 0) {
        log::warning("The machine key {} could not be given to the group {}: {}", path.string(),
                     MACHINE_KEY_GROUP, std::strerror(errno));
    }
}

// Goes on after short writes by dropping the written part from the front of data, and repeats a
// write that a signal interrupted. An empty input writes nothing.
void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw_os_error("write", path);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The key is written in full to a private file and then linked into place, which
// fails when the name exists: a concurrent creator either wins or reads the winner's
// complete key, never a partly written one.
void create_key(const fs::path& path) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) {
        throw_os_error(ec.value(), "mkdir", folder);
    }
    // Same folder as the key, since link() works only within one file system; a fresh UUID gives
    // each attempt its own name.
    const fs::path temp =
        folder / fmt::format(".{}.{}.tmp", path.filename().string(), crypto::uuid4());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, MACHINE_KEY_MODE);
    if (fd < 0) {
        throw_os_error("open", temp);
    }
    try {
        // Sets the exact mode, because the umask may have taken bits from the one passed to
        // open().
        if (::fchmod(fd, MACHINE_KEY_MODE) != 0) {
            throw_os_error("fchmod", temp);
        }
        give_to_service_group(fd, temp);
        write_all(fd, crypto::random_bytes(MACHINE_KEY_SIZE), temp);
        // Synced before the link, so that a crash cannot leave the real name on an incomplete key.
        if (::fsync(fd) != 0) {
            throw_os_error("fsync", temp);
        }
        ::close(fd);
    } catch (...) {
        ::close(fd);
        ::unlink(temp.c_str());
        throw;
    }
    const int linked = ::link(temp.c_str(), path.c_str());
    // The unlink() below may change errno, and the result of link() is judged only after it.
    const int error = errno;
    ::unlink(temp.c_str());
    // A name that is already taken counts as success: the other creator's key is complete and will
    // be read.
    if (linked != 0 && error != EEXIST) {
        throw_os_error(error, "link", path);
    }
    // Only a link made here added a name to the folder.
    if (linked == 0) {
        sync_directory(folder);
    }
}

}  // namespace

// Returns exactly 32 bytes or throws. A file that is still missing after the creation is reported
// as having 0 bytes.
std::string machine_key_bytes() {
    const fs::path path = machine_key_path();
    std::optional<std::string> key = read_key(path);
    if (!key) {
        create_key(path);
        key = read_key(path);
    }
    // Replacing a damaged key would lose every secret protected with it for good.
    if (!key || key->size() != MACHINE_KEY_SIZE) {
        throw OSError(fmt::format("The machine key file '{}' is damaged: {} bytes instead of {}",
                                  path.string(), key ? key->size() : 0, MACHINE_KEY_SIZE));
    }
    return *key;
}

// A file that cannot be read leaves the stream empty, so the result is an empty string, just as
// for a blank file. The line end after the id is cut off.
std::string machine_id() {
    std::ifstream in(MACHINE_ID_FILE);
    std::ostringstream content;
    content << in.rdbuf();
    std::string id = content.str();
    const auto first = id.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) {
        return {};
    }
    const auto last = id.find_last_not_of(" \t\r\n");
    return id.substr(first, last - first + 1);
}

}  // namespace tarvel::platform
