#include "platforms/linux/scm/service_account.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platforms/base/service_error.hpp"

namespace tarvel::platform {

namespace {

constexpr std::array<std::string_view, 3> LOCAL_SYSTEM_NAMES{"localsystem", "nt authority\\system",
                                                             "root"};
constexpr std::string_view LOCAL_ACCOUNT_PREFIX = ".\\";
constexpr std::size_t FIRST_BUFFER_SIZE = 4096;

std::optional<passwd> find_account(const std::string& name, std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    buffer.resize(FIRST_BUFFER_SIZE);
    int error = 0;
    while ((error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
           ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr) {
        return std::nullopt;
    }
    return entry;
}

}  // namespace

std::optional<ServiceAccount> resolve_service_account(const std::string& configured) {
    const std::string key = lower_ascii(configured);
    if (configured.empty() || std::find(LOCAL_SYSTEM_NAMES.begin(), LOCAL_SYSTEM_NAMES.end(),
                                        key) != LOCAL_SYSTEM_NAMES.end()) {
        return std::nullopt;
    }
    const std::string name = configured.starts_with(LOCAL_ACCOUNT_PREFIX)
                                 ? configured.substr(LOCAL_ACCOUNT_PREFIX.size())
                                 : configured;
    std::vector<char> buffer;
    const auto entry = find_account(name, buffer);
    if (!entry) {
        log::error("No such account: {}", name);
        throw ServiceError(WinError::ServiceLogonFailed);
    }
    if (::geteuid() != 0) {
        if (entry->pw_uid == ::geteuid()) {
            return std::nullopt;
        }
        throw ServiceError(WinError::AccessDenied);
    }
    return ServiceAccount{entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir};
}

ServiceAccount own_account() {
    const uid_t uid = ::geteuid();
    std::vector<char> buffer(FIRST_BUFFER_SIZE);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr) {
        return {std::to_string(uid), uid, ::getegid(), "/"};
    }
    return {entry.pw_name, entry.pw_uid, entry.pw_gid, entry.pw_dir};
}

int switch_to_account(const ServiceAccount& account) {
    if (::initgroups(account.name.c_str(), account.gid) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace tarvel::platform
