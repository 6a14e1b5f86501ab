#pragma once
// The system's accounts as the service identity needs them: which names stand for the
// machine's own account, whether an account exists, whether its password opens a
// service logon, and who counts as an administrator.
#include <string>
#include <string_view>

namespace tarvel::platform {

// "LocalSystem", "NT AUTHORITY\SYSTEM" and the system's own name for it, compared
// without regard to case.
bool is_local_system(std::string_view account);

// Throws OSError "No such account: <name>" when the system does not know the account.
void lookup_account(const std::string& account);

// Lets the account log on as a service: Windows keeps that right in the local security
// policy (SeServiceLogonRight); on Linux any account may run a service that the service
// manager starts for it, so there is nothing to grant. Throws OSError "No such account:
// <name>" for an account that the system does not know, ServiceError when the policy
// refuses the change.
void grant_service_logon_right(const std::string& account);

// Proves that the account may log on as a service with this password. Throws
// ServiceError WinError::LogonFailure for a wrong password or an unknown account, and
// WinError::AccountRestriction when the account may not log on now (locked, expired).
// The password is never logged.
void check_service_logon(const std::string& account, const std::string& password);

// True when the process runs with administrator rights.
bool is_administrator();
// True when the user of the process may administer the machine, even where the rights
// are taken only on request (a member of the administrators' group).
bool is_administrator_user();

}  // namespace tarvel::platform
