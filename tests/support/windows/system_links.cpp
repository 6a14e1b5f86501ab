/*
 * Detects Wine and makes symbolic links for the tests.
 */
#include "support/system_links.hpp"

#include <windows.h>

#include <system_error>

namespace tarvel::test {

// Wine's ntdll exports wine_get_version; the one of Windows does not.
bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void create_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    // Windows fixes the kind of link when it is made, so a target that does not exist yet gets a
    // file link.
    const DWORD flags = (std::filesystem::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) == 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateSymbolicLinkW");
    }
}

}  // namespace tarvel::test
