/*
 * Maps configured account names to system accounts and lets a process take one on.
 * resolve_service_account strips the local prefix, looks the name up and decides whether a switch
 * is needed at all; an empty result means staying with the current identity. switch_to_account
 * then carries out the change.
 */
#include "platforms/linux/scm/service_account.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "common/log.hpp"
#include "platforms/base/account_identity.hpp"
#include "platforms/base/service_error.hpp"

namespace tarvel::platform {

namespace {

constexpr std::string_view LOCAL_ACCOUNT_PREFIX = ".\\";
constexpr std::size_t FIRST_BUFFER_SIZE = 4096;

// The strings of the returned entry point into buffer, so the caller must keep the buffer alive
// and unchanged while using them. A failed lookup and an unknown name both give none.
std::optional<passwd> find_account(const std::string& name, std::vector<char>& buffer) {
    passwd entry{};
    passwd* found = nullptr;
    buffer.resize(FIRST_BUFFER_SIZE);
    int error = 0;
    while ((error = ::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)) ==
           ERANGE) {
        // ERANGE means the entry did not fit: 4096 bytes are followed by 8192, then 16384.
        buffer.resize(buffer.size() * 2);
    }
    if (error != 0 || found == nullptr) {
        return std::nullopt;
    }
    return entry;
}

}  // namespace

std::string system_user_name(const std::string& configured) {
    return configured.starts_with(LOCAL_ACCOUNT_PREFIX)
               ? configured.substr(LOCAL_ACCOUNT_PREFIX.size())
               : configured;
}

std::optional<ServiceAccount> find_system_account(const std::string& user_name) {
    std::vector<char> buffer;
    const auto entry = find_account(user_name, buffer);
    if (!entry) {
        return std::nullopt;
    }
    // The names are copied into the result's strings here, before the local buffer goes away.
    return ServiceAccount{entry->pw_name, entry->pw_uid, entry->pw_gid, entry->pw_dir};
}

std::optional<ServiceAccount> resolve_service_account(const std::string& configured) {
    if (configured.empty() || is_local_system(configured)) {
        return std::nullopt;
    }
    const std::string name = system_user_name(configured);
    const auto account = find_system_account(name);
    if (!account) {
        log::error("No such account: {}", name);
        throw ServiceError(WinError::ServiceLogonFailed);
    }
    // Without root only the process's own account is possible, and that needs no switch.
    if (::geteuid() != 0) {
        if (account->uid == ::geteuid()) {
            return std::nullopt;
        }
        throw ServiceError(WinError::AccessDenied);
    }
    return account;
}

ServiceAccount own_account() {
    const uid_t uid = ::geteuid();
    std::vector<char> buffer(FIRST_BUFFER_SIZE);
    passwd entry{};
    passwd* found = nullptr;
    while (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    // found stays null for an unknown user as well as for a failed lookup.
    if (found == nullptr) {
        return {std::to_string(uid), uid, ::getegid(), "/"};
    }
    return {entry.pw_name, entry.pw_uid, entry.pw_gid, entry.pw_dir};
}

int switch_to_account(const ServiceAccount& account) {
    // The order matters: once setuid has given up root, the groups could no longer be changed.
    // Evaluation stops at the first failing call, so errno still belongs to it.
    if (::initgroups(account.name.c_str(), account.gid) != 0 || ::setgid(account.gid) != 0 ||
        ::setuid(account.uid) != 0) {
        return errno;
    }
    return 0;
}

}  // namespace tarvel::platform
