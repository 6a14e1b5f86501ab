#include "platforms/base/process.hpp"

#include <windows.h>
// After windows.h, which they need.
#include <shellapi.h>
// The C runtime's handles and heap.
#include <io.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/path_text.hpp"
#include "platforms/windows/process_token.hpp"
#include "platforms/windows/wide_text.hpp"
#include "platforms/windows/win_error.hpp"

namespace tarvel::platform {
namespace fs = std::filesystem;

namespace {

// One argument as CommandLineToArgvW and the C runtime read it back: quoted where it
// holds a space, a tab or a quote, with the backslashes before a quote doubled.
std::wstring quoted(const std::wstring& argument) {
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        return argument;
    }
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text.push_back(c);
    }
    text.append(backslashes * 2, L'\\');
    text.push_back(L'"');
    return text;
}

std::wstring computer_name() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &size) ? std::wstring(name, size) : std::wstring();
}

}  // namespace

int process_id() {
    return static_cast<int>(GetCurrentProcessId());
}

bool running_as_administrator() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    if (!AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &administrators)) {
        return false;
    }
    BOOL member = FALSE;
    const BOOL asked = CheckTokenMembership(nullptr, administrators, &member);
    FreeSid(administrators);
    return asked && member;
}

// LocalSystem by its well-known SID; an account of this machine as ".\name"; any other
// as "DOMAIN\name".
std::string process_account() {
    const auto user = token_information(TokenUser);
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
        return "LocalSystem";
    }
    wchar_t name[256] = {};
    wchar_t domain[256] = {};
    DWORD name_size = 256;
    DWORD domain_size = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
        throw_win_error(GetLastError(), "LookupAccountSidW", "the process account");
    }
    const std::wstring own_domain(domain, domain_size);
    if (CompareStringOrdinal(own_domain.c_str(), -1, computer_name().c_str(), -1, TRUE) ==
        CSTR_EQUAL) {
        return ".\\" + to_utf8(std::wstring(name, name_size));
    }
    return to_utf8(own_domain) + "\\" + to_utf8(std::wstring(name, name_size));
}

fs::path executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            throw_win_error(GetLastError(), "GetModuleFileNameW", "the executable");
        }
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

std::vector<std::string> process_arguments() {
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments == nullptr) {
        throw_win_error(GetLastError(), "CommandLineToArgvW", "the command line");
    }
    std::vector<std::string> result;
    for (int i = 0; i < count; ++i) {
        result.push_back(to_utf8(arguments[i]));
    }
    LocalFree(arguments);
    return result;
}

// Windows cannot put another program in place of a running process: the program runs
// as a child with this process's standard handles, and this process ends with its exit
// code once it ends.
void replace_process(const fs::path& program, const std::vector<std::string>& arguments) {
    std::wstring command_line;
    for (const auto& argument : arguments) {
        command_line += (command_line.empty() ? L"" : L" ") + quoted(to_wide(argument));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                        nullptr, &startup, &started)) {
        throw_win_error(GetLastError(), "CreateProcessW", program);
    }
    CloseHandle(started.hThread);
    std::fflush(nullptr);
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(started.hProcess, &code);
    CloseHandle(started.hProcess);
    std::_Exit(static_cast<int>(code));
}

// A service or a program started without a console has no standard handles; the C
// runtime's streams then go to the null device, so that writing to them cannot fail.
void ensure_standard_streams() {
    const struct {
        DWORD id;
        FILE* stream;
        const wchar_t* mode;
    } streams[] = {{STD_INPUT_HANDLE, stdin, L"r"},
                   {STD_OUTPUT_HANDLE, stdout, L"w"},
                   {STD_ERROR_HANDLE, stderr, L"w"}};
    for (const auto& s : streams) {
        const HANDLE handle = GetStdHandle(s.id);
        if (handle != nullptr && handle != INVALID_HANDLE_VALUE && _fileno(s.stream) >= 0) {
            continue;
        }
        FILE* reopened = nullptr;
        if (_wfreopen_s(&reopened, L"NUL", s.mode, s.stream) == 0 && reopened != nullptr) {
            SetStdHandle(s.id, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(reopened))));
        }
    }
}

// Windows has no journal on the standard output: a service's records go to the event
// log through their own channel.
bool standard_output_is_journal() {
    return false;
}

void release_free_memory() {
    HeapCompact(GetProcessHeap(), 0);
    _heapmin();
}

// Every thread already allocates from the process heap.
void share_one_heap() {}

// A new file takes its access list from its folder; there is no mask of modes to close.
void close_new_files_to_writers() {}

}  // namespace tarvel::platform
