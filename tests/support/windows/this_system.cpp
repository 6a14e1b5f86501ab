/*
 * Answers the tests' questions about the system they run on, for Windows and for Wine: which file
 * system features exist, who may access a path and how a program ends. A missing feature is
 * reported as a value (a reason, false or nullopt), while a failed system call in the other
 * helpers throws std::system_error.
 */
#include "support/this_system.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <fmt/format.h>

#include <system_error>

namespace tarvel::test {

// Looks for an export that only Wine's ntdll has, so no version or registry check is needed.
bool under_wine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void create_link(const std::filesystem::path& target, const std::filesystem::path& link) {
    // The folder flag must match the target at creation; is_directory is false for a missing
    // target, which then gets a file link.
    const DWORD flags = (std::filesystem::is_directory(target) ? SYMBOLIC_LINK_FLAG_DIRECTORY : 0) |
                        SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
    if (CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) == 0) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateSymbolicLinkW");
    }
}

// An empty text means that links work here.
std::string links_missing_reason() {
    return under_wine() ? "Wine makes no symbolic links or junctions (CreateSymbolicLinkW reports "
                          "success and makes nothing)"
                        : "";
}

bool modes_close_folders() {
    return false;
}

bool make_fifo(const std::filesystem::path&) {
    return false;
}

namespace {

// Gives the mount point that holds the path, such as "C:\", or an empty text when Windows cannot
// tell.
std::wstring volume_of(const std::filesystem::path& path) {
    wchar_t volume[MAX_PATH] = {};
    if (!GetVolumePathNameW(path.c_str(), volume, MAX_PATH)) {
        return {};
    }
    return volume;
}

}  // namespace

// Wine maps its drive Z: to the host's root, where /dev/shm is a file system of its own.
std::optional<std::filesystem::path> folder_on_other_file_system(
    const std::filesystem::path& beside) {
    // The process id keeps test processes that run at the same time out of each other's folder.
    const std::filesystem::path shm = std::filesystem::path(L"Z:\\dev\\shm") /
                                      fmt::format("tarvel-other-fs-{}", GetCurrentProcessId());
    std::error_code ec;
    // create_directory is also false for a folder that exists already, so the removal below only
    // touches a folder made here.
    if (!under_wine() || !std::filesystem::create_directory(shm, ec)) {
        return std::nullopt;
    }
    const std::wstring there = volume_of(shm);
    // Without proof of a second volume the folder is useless to the test and goes again; on
    // success it stays for the caller.
    if (there.empty() || there == volume_of(beside)) {
        std::filesystem::remove_all(shm, ec);
        return std::nullopt;
    }
    return shm;
}

// Gives the DACL alone as SDDL text, without owner or group, so it can be compared with
// owner_only_access_text.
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

// Runs the program without arguments, lets it inherit handles, and blocks without a time limit
// until it ends.
int run_program(const std::filesystem::path& program) {
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &started)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "CreateProcessW");
    }
    CloseHandle(started.hThread);
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    CloseHandle(started.hProcess);
    return static_cast<int>(code);
}

std::string owner_only_access_text() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "OpenProcessToken");
    }
    DWORD size = 0;
    // The first call only asks for the size, as a TOKEN_USER is followed by a SID of varying
    // length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    const BOOL read = GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    LPSTR sid = nullptr;
    // The SID pointer leads into buffer, which must therefore live until the conversion is done.
    if (!read ||
        !ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        throw std::system_error(static_cast<int>(GetLastError()), std::system_category(),
                                "GetTokenInformation");
    }
    // "D:P" is a DACL that inherits nothing from above; its one entry allows (A) full file access
    // (FA) to this user and passes on to files and folders below (OICI).
    const std::string text = fmt::format("D:P(A;OICI;FA;;;{})", sid);
    LocalFree(sid);
    return text;
}

}  // namespace tarvel::test
