#include "platforms/windows/account_sid.hpp"

#include <windows.h>

#include <fmt/format.h>

#include <cstdlib>

#include "common/error.hpp"
#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {

LogonName logon_name(const std::string& account) {
    const std::wstring wide = to_wide(account);
    const std::size_t separator = wide.find(L'\\');
    if (separator == std::wstring::npos) {
        return {L"", wide, false};
    }
    LogonName name{wide.substr(0, separator), wide.substr(separator + 1), true};
    if (name.domain == L".") {
        const wchar_t* computer = _wgetenv(L"COMPUTERNAME");
        name.domain = computer != nullptr && *computer != L'\0' ? computer : L".";
    }
    return name;
}

std::vector<unsigned char> account_sid(const std::string& account) {
    const LogonName name = logon_name(account);
    const std::wstring lookup = name.has_domain ? name.domain + L"\\" + name.user : name.user;
    std::vector<unsigned char> sid(SECURITY_MAX_SID_SIZE);
    auto sid_size = static_cast<DWORD>(sid.size());
    std::wstring domain(256, L'\0');
    auto domain_size = static_cast<DWORD>(domain.size());
    SID_NAME_USE use{};
    if (!LookupAccountNameW(nullptr, lookup.c_str(), sid.data(), &sid_size, domain.data(),
                            &domain_size, &use)) {
        const DWORD error = GetLastError();
        if (error == ERROR_NONE_MAPPED) {
            throw OSError("No such account: " + account);
        }
        throw OSError(fmt::format("[WinError {}] LookupAccountNameW failed: {}", error, account));
    }
    sid.resize(GetLengthSid(sid.data()));
    return sid;
}

}  // namespace tarvel::platform
