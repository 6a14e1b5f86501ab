#include "support/this_system.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <system_error>

namespace tarvel::test {

bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void create_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    const DWORD flags = (std::filesystem::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) == 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateSymbolicLinkW");
    }
}

std::string access_text(const std::filesystem::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "GetNamedSecurityInfoW");
    }
    LPWSTR text = nullptr;
    const BOOL converted = ConvertSecurityDescriptorToStringSecurityDescriptorW(
        descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr);
    LocalFree(descriptor);
    if (!converted) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "ConvertSecurityDescriptorToStringSecurityDescriptorW");
    }
    const std::string sddl(text, text + wcslen(text));  // SDDL is ASCII
    LocalFree(text);
    return sddl;
}

}  // namespace tarvel::test
