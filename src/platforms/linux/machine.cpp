/*
 * Supplies the secret key bytes of this machine and the facts that identify it. The key is read
 * from its file; when that is absent, a new one is written under a temporary name, linked into
 * place and read back, so a caller gets the bytes that are on disk. The other lookups do not touch
 * the key and report a missing value as an empty result, none or "unknown" instead of throwing.
 */
#include "platforms/base/machine.hpp"

#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "crypto/crypto.hpp"
#include "platforms/base/file_sync.hpp"
#include "platforms/linux/machine_key.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr int MAC_LENGTH = 6;
constexpr std::size_t MACHINE_KEY_SIZE = 32;
constexpr mode_t MACHINE_KEY_MODE = 0640;
constexpr const char* DEFAULT_MACHINE_KEY = "/etc/brovik-tarvel/machine.key";
constexpr const char* MACHINE_KEY_GROUP = "brovik-tarvel";
constexpr const char* MACHINE_ID_FILE = "/etc/machine-id";

// An unset and an empty variable both select the default path.
fs::path machine_key_path() {
    const char* configured = std::getenv("TARVEL_MACHINE_KEY");
    return (configured != nullptr && *configured != '\0') ? fs::path(configured)
                                                          : fs::path(DEFAULT_MACHINE_KEY);
}

// Reads the whole key file; none when it does not exist.
std::optional<std::string> read_key(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        throw_os_error("open", path);
    }
    std::string content;
    std::array<char, 64> buffer{};
    for (;;) {
        const ssize_t n =
            retry_interrupted([&] { return ::read(fd, buffer.data(), buffer.size()); });
        if (n < 0) {
            // close() may change errno, so the read error is saved first.
            const int error = errno;
            ::close(fd);
            throw_os_error(error, "read", path);
        }
        if (n == 0) {
            break;
        }
        content.append(buffer.data(), static_cast<std::size_t>(n));
    }
    ::close(fd);
    return content;
}

// Best effort: without such a group the file keeps the one it was created with, and a failed
// change is only logged, so key creation goes on.
void give_to_service_group(int fd, const fs::path& path) {
    group entry{};
    group* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getgrnam_r(MACHINE_KEY_GROUP, &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return;
    }
    // A user ID of -1 leaves the owner unchanged.
    if (::fchown(fd, static_cast<uid_t>(-1), found->gr_gid) != 0) {
        log::warning("The machine key {} could not be given to the group {}: {}", path.string(),
                     MACHINE_KEY_GROUP, std::strerror(errno));
    }
}

// write() may take only part of the data: if it takes 20 of 32 bytes, the next round writes the
// remaining 12.
void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = retry_interrupted([&] { return ::write(fd, data.data(), data.size()); });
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
    // Placed in the target's own folder because link() cannot cross file systems; the UUID keeps
    // concurrent creators apart.
    const fs::path temp =
        folder / fmt::format(".{}.{}.tmp", path.filename().string(), crypto::uuid4());
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, MACHINE_KEY_MODE);
    if (fd < 0) {
        throw_os_error("open", temp);
    }
    try {
        // The umask cuts the mode given to open(): under 077, 0640 would become 0600 and shut the
        // group out.
        if (::fchmod(fd, MACHINE_KEY_MODE) != 0) {
            throw_os_error("fchmod", temp);
        }
        give_to_service_group(fd, temp);
        write_all(fd, crypto::random_bytes(MACHINE_KEY_SIZE), temp);
        // The content must reach the disk before the final name exists, or a crash could leave
        // that name on an incomplete key.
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
    const int error = errno;
    ::unlink(temp.c_str());
    // EEXIST means another creator was faster: its key counts, and this one goes with the
    // temporary file.
    if (linked != 0 && error != EEXIST) {
        throw_os_error(error, "link", path);
    }
    if (linked == 0) {
        sync_directory(folder);
    }
}

}  // namespace

std::string machine_key_bytes() {
    const fs::path path = machine_key_path();
    std::optional<std::string> key = read_key(path);
    if (!key) {
        // The key is read again rather than taken from create_key(), since the file may hold the
        // key of another process that won.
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

std::string machine_id() {
    // A file that cannot be opened gives an empty text and so the empty result below.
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

std::string os_name() {
    utsname info{};
    if (::uname(&info) != 0) {
        return "unknown";
    }
    const std::string name = lower_ascii(info.sysname);
    if (name == "linux" || name == "windows") {
        return name;
    }
    if (name == "darwin") {
        return "macos";
    }
    return "unknown";
}

std::string host_name() {
    // Zero-filled, with one byte held back from gethostname(), so the name stays terminated even
    // when it fills the buffer.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::optional<std::uint64_t> hardware_node() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::optional<std::uint64_t> node;
    int best_index = 0;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        // An interface may have no address at all, so the pointer is tested before the family is
        // read.
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // The lowest interface index wins whatever the order of the list: with indexes 3, 2 and 5,
        // the choice moves from 3 to 2 and stays there.
        if (link->sll_halen != MAC_LENGTH || (node && link->sll_ifindex >= best_index)) {
            continue;
        }
        std::uint64_t value = 0;
        for (int i = 0; i < MAC_LENGTH; ++i) {
            // The first address byte ends up highest: 02:00:00:00:00:01 becomes 0x020000000001.
            value = (value << 8) | link->sll_addr[i];
        }
        // An all-zero address identifies nothing; best_index stays as it was, so a later interface
        // can still be chosen.
        if (value != 0) {
            node = value;
            best_index = link->sll_ifindex;
        }
    }
    return node;
}

}  // namespace tarvel::platform
