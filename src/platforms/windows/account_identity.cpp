#include "platforms/base/account_identity.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <ntsecapi.h>

#include <algorithm>
#include <array>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platforms/base/process.hpp"
#include "platforms/base/service_error.hpp"
#include "platforms/windows/account_sid.hpp"
#include "platforms/windows/wide_text.hpp"

namespace tarvel::platform {

namespace {

constexpr std::array<std::string_view, 2> LOCAL_SYSTEM_NAMES{"localsystem", "nt authority\\system"};

// The refusals of a logon that name an account which exists but may not log on now.
constexpr std::array<DWORD, 5> RESTRICTIONS{ERROR_ACCOUNT_RESTRICTION, ERROR_PASSWORD_EXPIRED,
                                            ERROR_ACCOUNT_DISABLED, ERROR_ACCOUNT_EXPIRED,
                                            ERROR_ACCOUNT_LOCKED_OUT};

class LsaPolicy {
  public:
    LsaPolicy() {
        LSA_OBJECT_ATTRIBUTES attributes{};
        check(LsaOpenPolicy(nullptr, &attributes, POLICY_LOOKUP_NAMES | POLICY_CREATE_ACCOUNT,
                            &handle_));
    }
    ~LsaPolicy() { LsaClose(handle_); }
    LsaPolicy(const LsaPolicy&) = delete;
    LsaPolicy& operator=(const LsaPolicy&) = delete;
    LSA_HANDLE get() const { return handle_; }

    static void check(NTSTATUS status) {
        if (status != 0) {
            throw ServiceError(static_cast<WinError>(LsaNtStatusToWinError(status)));
        }
    }

  private:
    LSA_HANDLE handle_ = nullptr;
};

bool token_is_administrator(HANDLE token) {
    std::array<BYTE, SECURITY_MAX_SID_SIZE> administrators{};
    auto size = static_cast<DWORD>(administrators.size());
    BOOL member = FALSE;
    return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators.data(), &size) &&
           CheckTokenMembership(token, administrators.data(), &member) && member;
}

}  // namespace

bool is_local_system(std::string_view account) {
    const std::string key = lower_ascii(account);
    return std::find(LOCAL_SYSTEM_NAMES.begin(), LOCAL_SYSTEM_NAMES.end(), key) !=
           LOCAL_SYSTEM_NAMES.end();
}

void lookup_account(const std::string& account) {
    account_sid(account);
}

void grant_service_logon_right(const std::string& account) {
    std::vector<unsigned char> sid = account_sid(account);
    const LsaPolicy policy;
    std::wstring right = SE_SERVICE_LOGON_NAME;
    const auto bytes = static_cast<USHORT>(right.size() * sizeof(wchar_t));
    LSA_UNICODE_STRING rights{bytes, bytes, right.data()};
    LsaPolicy::check(LsaAddAccountRights(policy.get(), sid.data(), &rights, 1));
}

// A service logon, as the SCM makes it; "user@domain" goes whole as the user.
void check_service_logon(const std::string& account, const std::string& password) {
    const LogonName name = logon_name(account);
    const std::wstring secret = to_wide(password);
    HANDLE token = nullptr;
    if (LogonUserW(name.user.c_str(), name.has_domain ? name.domain.c_str() : nullptr,
                   secret.c_str(), LOGON32_LOGON_SERVICE, LOGON32_PROVIDER_DEFAULT, &token)) {
        CloseHandle(token);
        return;
    }
    const DWORD error = GetLastError();
    if (std::find(RESTRICTIONS.begin(), RESTRICTIONS.end(), error) != RESTRICTIONS.end()) {
        throw ServiceError(WinError::AccountRestriction,
                           service_error_message(static_cast<WinError>(error)));
    }
    throw ServiceError(static_cast<WinError>(error));
}

bool is_administrator() {
    return running_as_administrator();
}

// A member of the administrators' group whose rights are taken only on request runs
// with a filtered token; the full one is linked to it.
bool is_administrator_user() {
    if (is_administrator()) {
        return true;
    }
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        return false;
    }
    TOKEN_LINKED_TOKEN linked{};
    DWORD size = 0;
    const bool has_linked =
        GetTokenInformation(token, TokenLinkedToken, &linked, sizeof(linked), &size) != 0;
    CloseHandle(token);
    if (!has_linked) {
        return false;
    }
    const bool administrator = token_is_administrator(linked.LinkedToken);
    CloseHandle(linked.LinkedToken);
    return administrator;
}

}  // namespace tarvel::platform
