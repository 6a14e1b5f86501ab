#pragma once
// The security identifier of an account named as the product names accounts:
// "DOMAIN\name", ".\name" (a local account), "name@domain" or a plain name.
#include <string>
#include <vector>

namespace tarvel::platform {

// Throws OSError "No such account: <name>" when the system does not know the account,
// OSError for another failure of the lookup.
std::vector<unsigned char> account_sid(const std::string& account);

// The domain part of "DOMAIN\name" with "." as this computer (COMPUTERNAME, "." when
// unset), and the name; "name@domain" and a plain name are the name whole, no domain.
struct LogonName {
    std::wstring domain;
    std::wstring user;
    bool has_domain = false;
};
LogonName logon_name(const std::string& account);

}  // namespace tarvel::platform
