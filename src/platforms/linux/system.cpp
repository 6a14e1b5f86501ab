/*
 * Answers questions about the machine and the process, such as its name, account, network hardware
 * and clock format, and wraps a few environment and file operations. The functions are independent
 * of each other and keep no state of their own, though some change the process's environment or
 * descriptors. Depending on the function, a failure gives a fallback value or an exception.
 */
#include "platforms/base/system.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <langinfo.h>
#include <limits.h>
#include <linux/if_packet.h>
#include <locale.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "platforms/linux/os_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

constexpr int MAC_LENGTH = 6;

// Flushes a file or directory to disk. A read-only descriptor is enough for fsync, so the caller
// needs no write permission; flags only narrows what may be opened.
void sync_path(const fs::path& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw_os_error("open", path);
    }
    if (::fsync(fd) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        throw_os_error(error, "fsync", path);
    }
    ::close(fd);
}

}  // namespace

std::string os_name() {
    utsname info{};
    if (::uname(&info) != 0) {
        return "unknown";
    }
    std::string name = info.sysname;
    // The lambda takes an unsigned char because tolower is undefined for negative values, which a
    // plain char can hold.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name == "linux" || name == "windows") {
        return name;
    }
    if (name == "darwin") {
        return "macos";
    }
    return "unknown";
}

void set_env(std::string_view name, std::string_view value) {
    // The copies supply the terminating null that a string_view may lack. The final 1 replaces an
    // existing value; an empty name or one with "=" is refused.
    if (::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) != 0) {
        throw ValueError(fmt::format("Invalid environment variable name: {}", name));
    }
}

void unset_env(std::string_view name) {
    if (::unsetenv(std::string(name).c_str()) != 0) {
        throw ValueError(fmt::format("Invalid environment variable name: {}", name));
    }
}

std::string host_name() {
    // The extra byte stays zero because gethostname is told of one byte less, so the name is
    // terminated even if it was cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (::gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

int process_id() {
    return static_cast<int>(::getpid());
}

std::string process_account() {
    // The effective user counts, so a process that changed its identity reports the account it
    // acts as.
    const uid_t uid = ::geteuid();
    if (uid == 0) {
        return "LocalSystem";
    }
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
        return std::to_string(uid);
    }
    // pw_name points into buffer, so it is copied before buffer goes away.
    const std::string name = found->pw_name;
    // Winbind and sssd hand out domain accounts already qualified.
    if (name.find('\\') != std::string::npos || name.find('@') != std::string::npos) {
        return name;
    }
    // An unqualified name is marked as local to this machine: "web" becomes ".\web".
    return ".\\" + name;
}

// Picks the hardware address of the non-loopback interface with the lowest index, so the answer
// does not depend on the order of the list. Without a usable interface the result is empty.
std::optional<std::uint64_t> hardware_node() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    const std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::optional<std::uint64_t> node;
    int best_index = 0;
    for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET ||
            (entry->ifa_flags & IFF_LOOPBACK) != 0) {
            continue;
        }
        const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
        // best_index means something only once node is set, so the first usable interface is
        // accepted whatever its index.
        if (link->sll_halen != MAC_LENGTH || (node && link->sll_ifindex >= best_index)) {
            continue;
        }
        std::uint64_t value = 0;
        for (int i = 0; i < MAC_LENGTH; ++i) {
            // The first byte ends up highest: 00:11:22:33:44:55 gives 0x001122334455.
            value = (value << 8) | link->sll_addr[i];
        }
        // An all-zero address is passed over without touching best_index, so a later interface can
        // still be chosen.
        if (value != 0) {
            node = value;
            best_index = link->sll_ifindex;
        }
    }
    return node;
}

fs::path executable_path() {
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) {
        throw_os_error(ec.value(), "readlink", "/proc/self/exe");
    }
    return path;
}

// The user's locale comes from the environment; the process-wide locale stays "C".
bool locale_uses_24_hour_clock() {
    locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
    // newlocale fails when the environment names a locale that is not installed; the "C" locale
    // then gives a 24-hour format.
    if (locale == static_cast<locale_t>(0)) {
        locale = ::newlocale(LC_TIME_MASK, "C", static_cast<locale_t>(0));
    }
    // Copied into a string because the text belongs to the locale freed next.
    const std::string format = ::nl_langinfo_l(T_FMT, locale);
    ::freelocale(locale);
    // "%H:%M:%S" matches, while a 12-hour format such as "%I:%M:%S %p" or "%r" matches none of
    // these.
    for (const char* directive : {"%H", "%k", "%R", "%T"}) {
        if (format.find(directive) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// Fills any closed descriptor from 0 to 2 with /dev/null. Otherwise a file opened later could
// receive that number, and output meant for a standard stream would land in it.
void ensure_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest free descriptor is the closed one, since those below are open.
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

void sync_file(const fs::path& path) {
    sync_path(path, 0);
}

void sync_directory(const fs::path& path) {
    // Syncing the directory makes its entries durable, such as a new or renamed file. O_DIRECTORY
    // makes the open fail for anything else.
    sync_path(path, O_DIRECTORY);
}

void remove_empty_directory(const fs::path& path) {
    // rmdir refuses a folder that still has entries, so contents are never deleted here.
    if (::rmdir(path.c_str()) != 0) {
        throw_os_error("rmdir", path);
    }
}

}  // namespace tarvel::platform
