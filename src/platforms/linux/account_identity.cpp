#include "platforms/base/account_identity.hpp"

#include <grp.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "common/log.hpp"
#include "common/text.hpp"
#include "platforms/base/service_error.hpp"
#include "platforms/linux/scm/service_account.hpp"

namespace tarvel::platform {

namespace {

// Kept in lower case because is_local_system() lowers its argument before comparing; an entry with
// a capital would never match. An empty account matches none of them.
constexpr std::array<std::string_view, 3> LOCAL_SYSTEM_NAMES{"localsystem", "nt authority\\system",
                                                             "root"};
constexpr const char* CHECK_SERVICE = "brovik-tarvel";
constexpr const char* CHECK_SERVICE_FILE = "/etc/pam.d/brovik-tarvel";
constexpr const char* FALLBACK_CHECK_SERVICE = "login";
// The groups whose members administer a machine: Debian's and the other distributions'.
constexpr std::array<const char*, 2> ADMINISTRATOR_GROUPS{"sudo", "wheel"};

// Answers the password prompts with the password and every other question with
// nothing. The answers belong to PAM, which frees them.
int answer_prompts(int count, const pam_message** messages, pam_response** responses,
                   void* password) {
    // Zeroed memory leaves resp null for questions that are not password prompts. The array and
    // the strdup() copies must come from the malloc family because PAM releases them with free().
    auto* answers = static_cast<pam_response*>(std::calloc(count, sizeof(pam_response)));
    if (answers == nullptr) {
        return PAM_BUF_ERR;
    }
    for (int i = 0; i < count; ++i) {
        if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) {
            answers[i].resp = ::strdup(static_cast<const std::string*>(password)->c_str());
        }
    }
    *responses = answers;
    return PAM_SUCCESS;
}

// Tested at each logon check, so a PAM file installed while the process runs takes effect at the
// next one.
const char* check_service() {
    return std::filesystem::exists(CHECK_SERVICE_FILE) ? CHECK_SERVICE : FALLBACK_CHECK_SERVICE;
}

bool in_group(const char* group_name, const std::vector<gid_t>& groups) {
    const group* entry = ::getgrnam(group_name);
    return entry != nullptr &&
           std::find(groups.begin(), groups.end(), entry->gr_gid) != groups.end();
}

}  // namespace

bool is_local_system(std::string_view account) {
    const std::string key = lower_ascii(account);
    return std::find(LOCAL_SYSTEM_NAMES.begin(), LOCAL_SYSTEM_NAMES.end(), key) !=
           LOCAL_SYSTEM_NAMES.end();
}

void lookup_account(const std::string& account) {
    const std::string name = system_user_name(account);
    if (!find_system_account(name)) {
        throw OSError("No such account: " + name);
    }
}

void grant_service_logon_right(const std::string& account) {
    log::debug("Nothing to grant for the service logon right of {}", account);
}

void check_service_logon(const std::string& account, const std::string& password) {
    const std::string name = system_user_name(account);
    std::string answer = password;
    const pam_conv conversation{answer_prompts, &answer};
    pam_handle_t* handle = nullptr;
    int result = ::pam_start(check_service(), name.c_str(), &conversation, &handle);
    if (result == PAM_SUCCESS) {
        result = ::pam_authenticate(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    // Remembered before the account check overwrites result: a wrong password gives LogonFailure,
    // a right one on an expired account AccountRestriction.
    const bool authenticated = result == PAM_SUCCESS;
    if (authenticated) {
        result = ::pam_acct_mgmt(handle, PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK);
    }
    if (handle != nullptr) {
        ::pam_end(handle, result);
    }
    std::fill(answer.begin(), answer.end(), '\0');
    if (result == PAM_SUCCESS) {
        return;
    }
    log::info("The service logon of {} was refused", name);
    throw ServiceError(authenticated ? WinError::AccountRestriction : WinError::LogonFailure);
}

bool is_administrator() {
    return ::geteuid() == 0;
}

bool is_administrator_user() {
    if (is_administrator()) {
        return true;
    }
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? count : 0);
    if (count > 0 && ::getgroups(count, groups.data()) < 0) {
        return false;
    }
    // getgroups() may leave out the effective group, so it is added here. With no supplementary
    // groups it is the only one tested.
    groups.push_back(::getegid());
    return std::any_of(ADMINISTRATOR_GROUPS.begin(), ADMINISTRATOR_GROUPS.end(),
                       [&](const char* name) { return in_group(name, groups); });
}

}  // namespace tarvel::platform
