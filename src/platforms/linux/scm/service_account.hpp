#pragma once
// The account a service runs under, resolved by the supervisor before it starts the
// service process.
#include <sys/types.h>

#include <optional>
#include <string>

namespace tarvel::platform {

struct ServiceAccount {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
};

// The system's user name of a configured account: ".\name" is the local account
// "name", other names are looked up whole.
std::string system_user_name(const std::string& configured);
// The account of that system user name; none when the account database does not
// know it.
std::optional<ServiceAccount> find_system_account(const std::string& user_name);

// The configured account: none for LocalSystem ("", "LocalSystem", "NT
// AUTHORITY\SYSTEM", "root") and for the supervisor's own account, i.e. the service
// runs as the supervisor does. ".\name" is the local account "name"; other names are
// looked up whole. A supervisor that does not run as root can run services only as
// itself. Throws ServiceError WinError::ServiceLogonFailed for an unknown account,
// WinError::AccessDenied for an account a non-root supervisor cannot switch to.
std::optional<ServiceAccount> resolve_service_account(const std::string& configured);

// The account this process runs as; the user number stands in for the name and "/"
// for the home folder when the account database does not know it.
ServiceAccount own_account();

// In the forked child: takes on the account's groups and identity. Returns the errno
// of the step that failed, 0 on success; async-signal-safe apart from the group
// lookup, which the single-threaded supervisor may do.
int switch_to_account(const ServiceAccount& account);

}  // namespace tarvel::platform
