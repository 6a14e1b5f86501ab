#include "platforms/base/folder_access.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include "common/error.hpp"
#include "common/path_text.hpp"

namespace tarvel::platform {

namespace {

// Full access for the system, the administrators and the folder's owner, inherited by
// everything below; "P" cuts what the parent would pass down (Users' read access to
// ProgramData).
constexpr const wchar_t* CLOSED_FOLDER = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;OW)";

[[noreturn]] void fail(DWORD error, std::string_view call, const std::filesystem::path& folder) {
    throw OSError(fmt::format("[WinError {}] {} failed: '{}'", error, call, path_text(folder)));
}

}  // namespace

void close_to_others(const std::filesystem::path& folder) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(CLOSED_FOLDER, SDDL_REVISION_1,
                                                              &descriptor, nullptr)) {
        fail(GetLastError(), "ConvertStringSecurityDescriptorToSecurityDescriptorW", folder);
    }
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted);
    std::wstring name = folder.native();
    const DWORD status =
        SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, dacl, nullptr);
    LocalFree(descriptor);
    if (status != ERROR_SUCCESS) {
        fail(status, "SetNamedSecurityInfoW", folder);
    }
}

}  // namespace tarvel::platform
