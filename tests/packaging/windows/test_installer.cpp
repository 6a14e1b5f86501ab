// The Windows installer as an administrator runs it: silently, into Program Files, with
// an entry under Add/Remove Programs, and an uninstaller that removes the product's
// services before its files and leaves nothing of the program behind.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/monitoring/update_manifest.hpp"
#include "core/runtime/constants.hpp"
#include "platforms/base/process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel {
namespace {
namespace fs = std::filesystem;

// Finds the installer the build produced, runs it on the real machine and looks at the result
// through the file system, the registry and the service manager. the_installer() gives an empty
// path when there is none, and the macro turns that into a skip. The second test goes through
// installing, running the program, registering a service and uninstalling, in that order, because
// each step needs the one before. run() waits for a single process, so the end of the uninstall is
// found by polling in wait_until_uninstalled(). Installing and registering a service need
// administrator rights.
constexpr std::wstring_view UNINSTALL_KEY =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\BrovikTarvelServer";
constexpr std::wstring_view MONITOR_SERVICE = L"BrovikTarvel-monitor";
// An upper limit and not a fixed delay: the wait ends as soon as the folder and the key are gone.
constexpr auto UNINSTALL_WAIT = std::chrono::seconds(120);

// The installers in the Windows build's installer folder, beside its tests' folder.
std::vector<fs::path> built_installers() {
    // The first parent_path drops the file name and the second the tests' folder:
    // "build/tests/t.exe" leads to "build/installer".
    const fs::path folder = platform::executable_path().parent_path().parent_path() / "installer";
    std::vector<fs::path> found;
    std::error_code ec;
    // With the error code, a missing folder gives an empty loop instead of an exception, and so an
    // empty list.
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        if (entry.path().extension() == ".exe") {
            found.push_back(entry.path());
        }
    }
    return found;
}

// The one installer the build made; the test is skipped while the build has none.
fs::path the_installer() {
    const auto found = built_installers();
    if (found.empty()) {
        return {};
    }
    EXPECT_EQ(found.size(), 1u) << "the installer folder holds one installer, of this version";
    return found.front();
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would
// leave the helper and the test would go on.
#define SKIP_WITHOUT_INSTALLER(installer)                                                      \
    if ((installer).empty()) {                                                                 \
        GTEST_SKIP() << "brovik-tarvel-server.exe is not built for Windows yet, so the build " \
                        "has no installer";                                                    \
    }

fs::path program_files() {
    wchar_t buffer[MAX_PATH];
    const DWORD length = GetEnvironmentVariableW(L"ProgramFiles", buffer, MAX_PATH);
    EXPECT_GT(length, 0u);
    return fs::path(std::wstring(buffer, length));
}

// Runs the command line and waits for its process; its standard output goes to the
// file when one is given. Gives the exit code.
DWORD run(const std::wstring& command_line, const fs::path& output = {}) {
    // The handle must be marked inheritable here, and CreateProcessW must be told to pass handles
    // on, or the child could not write to the file.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE out = INVALID_HANDLE_VALUE;
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    if (!output.empty()) {
        out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_NE(out, INVALID_HANDLE_VALUE);
        // This flag makes the child take all three standard handles from the structure, so error
        // output and input have to be filled in as well.
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = out;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    }
    // CreateProcessW may write into the command line it is given, so it gets a copy of its own. As
    // no program name is passed separately, the program is taken from the start of this line,
    // which is why callers put paths with spaces through quoted().
    std::wstring line = command_line;
    PROCESS_INFORMATION started{};
    const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   nullptr, &startup, &started);
    // Read at once, because closing the file handle below could replace the error code.
    const DWORD error = GetLastError();
    if (out != INVALID_HANDLE_VALUE) {
        CloseHandle(out);
    }
    if (!ok) {
        ADD_FAILURE() << "CreateProcessW failed with " << error;
        // The error code is not 0, so a caller that expects exit code 0 fails too.
        return error;
    }
    CloseHandle(started.hThread);
    // Waits for this process alone, not for processes it has started. The uninstaller's copy can
    // still be at work after this returns.
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(started.hProcess, &code);
    CloseHandle(started.hProcess);
    return code;
}

// Nothing needs escaping, since a Windows path cannot contain a quotation mark.
std::wstring quoted(const fs::path& path) {
    return L"\"" + path.wstring() + L"\"";
}

std::optional<std::wstring> uninstall_value(const wchar_t* name) {
    wchar_t buffer[1024];
    // RegGetValueW counts in bytes, not characters, and ends the string with a null. A value that
    // is missing, too long or not a string gives nullopt, which is unequal to any expected text.
    DWORD size = sizeof(buffer);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, UNINSTALL_KEY.data(), name, RRF_RT_REG_SZ, nullptr, buffer,
                     &size) != ERROR_SUCCESS) {
        return std::nullopt;
    }
    return std::wstring(buffer);
}

bool uninstall_key_exists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, UNINSTALL_KEY.data(), 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(key);
    return true;
}

bool service_exists(std::wstring_view name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    EXPECT_NE(manager, nullptr);
    SC_HANDLE service = OpenServiceW(manager, name.data(), SERVICE_QUERY_STATUS);
    // Kept before the handles are closed, as with run(). The check below accepts a service as
    // absent for one error code alone, so missing access rights are not mistaken for a removed
    // service.
    const DWORD error = GetLastError();
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    EXPECT_TRUE(service != nullptr || error == ERROR_SERVICE_DOES_NOT_EXIST) << error;
    return service != nullptr;
}

// A monitor service as the program's own install command registers it, for the
// uninstaller to find.
void register_monitor_service(const fs::path& program) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    ASSERT_NE(manager, nullptr);
    // The program lies under Program Files, so the quotation marks keep the spaces in its path
    // from splitting the command.
    const std::wstring command = quoted(program) + L" --monitoring-service";
    SC_HANDLE service = CreateServiceW(
        manager, MONITOR_SERVICE.data(), L"Brovik Tarvel Server monitor", SERVICE_ALL_ACCESS,
        SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command.c_str(),
        nullptr, nullptr, nullptr, nullptr, nullptr);
    const DWORD error = GetLastError();
    CloseServiceHandle(manager);
    // A service that already exists is accepted. An assertion here leaves only this helper, so the
    // test checks for the service itself afterwards.
    ASSERT_TRUE(service != nullptr || error == ERROR_SERVICE_EXISTS) << error;
    // Windows deletes a service once its last open handle is closed; one left open here would keep
    // it present after the uninstaller has deleted it.
    if (service != nullptr) {
        CloseServiceHandle(service);
    }
}

std::string file_text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The uninstaller hands its work to a copy of itself outside the folder it removes and
// ends at once; the copy is done when the folder and the key are gone.
bool wait_until_uninstalled(const fs::path& folder) {
    const auto until = std::chrono::steady_clock::now() + UNINSTALL_WAIT;
    while (std::chrono::steady_clock::now() < until) {
        // Both conditions must hold in the same pass, since the folder and the key need not
        // disappear together.
        if (!fs::exists(folder) && !uninstall_key_exists()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

TEST(WindowsInstaller, ItsNameIsOneTheUpdateCheckAnnouncesForThisVersion) {
    const fs::path installer = the_installer();
    SKIP_WITHOUT_INSTALLER(installer);
    const std::string host = core::host_name(core::DEFAULT_DOWNLOAD_URL);
    // Builds the one manifest line that would announce this installer and parses it. The version
    // must come back equal to the program's own, so the file name has to follow the form the
    // update check reads.
    const std::string address = "https://" + host + "/software/" + installer.filename().string();
    const auto info = core::parse_manifest("Tarvel_Server: " + address + "\n", host);
    EXPECT_EQ(info.version, core::VERSION);
    EXPECT_EQ(info.download_url, address);
}

TEST(WindowsInstaller, InstallsSilentlyAndItsUninstallerRemovesServicesAndFiles) {
    const fs::path installer = the_installer();
    SKIP_WITHOUT_INSTALLER(installer);
    const fs::path folder = program_files() / "Brovik Tarvel Server";
    const fs::path program = folder / "bin" / "brovik-tarvel-server.exe";
    const fs::path uninstaller = folder / "uninstall.exe";

    ASSERT_EQ(run(quoted(installer) + L" /S"), 0u);
    EXPECT_TRUE(fs::is_regular_file(program));
    EXPECT_TRUE(fs::is_regular_file(uninstaller));
    EXPECT_TRUE(fs::is_regular_file(folder / "share" / "brovik-tarvel" / "resources" / "core" /
                                    "config.ini"));
    EXPECT_EQ(uninstall_value(L"DisplayName"), L"Brovik Tarvel Server");
    // Widens character by character, which is right for a version of plain ASCII characters.
    EXPECT_EQ(uninstall_value(L"DisplayVersion"),
              std::wstring(core::VERSION.begin(), core::VERSION.end()));
    EXPECT_EQ(uninstall_value(L"InstallLocation"), folder.wstring());
    EXPECT_EQ(uninstall_value(L"UninstallString"), quoted(uninstaller));
    EXPECT_EQ(uninstall_value(L"QuietUninstallString"), quoted(uninstaller) + L" /S");
    // Installing registers nothing: services come from the program's own commands.
    EXPECT_FALSE(service_exists(MONITOR_SERVICE));

    const test::TempDir scratch;
    // The output file lies outside the program folder, so it does not get in the way of the
    // folder's removal.
    const fs::path version = scratch.path() / "version.txt";
    EXPECT_EQ(run(quoted(program) + L" --version", version), 0u);
    EXPECT_EQ(file_text(version).rfind("brovik-tarvel-server.exe " + std::string(core::VERSION), 0),
              0u)
        << file_text(version);

    register_monitor_service(program);
    ASSERT_TRUE(service_exists(MONITOR_SERVICE));
    // Exit code 0 shows that the first uninstaller process ended well, not that the removal is
    // complete. The service is therefore checked after the wait.
    ASSERT_EQ(run(quoted(uninstaller) + L" /S"), 0u);
    EXPECT_TRUE(wait_until_uninstalled(folder))
        << "the program folder or the uninstall key is still there "
        << std::chrono::seconds(UNINSTALL_WAIT).count() << " s after the uninstaller ran";
    EXPECT_FALSE(service_exists(MONITOR_SERVICE));
}

}  // namespace
}  // namespace tarvel
