// The termination watch with the console's own events, in a child that has a console of
// its own (the test's output goes to a file, without one).
#include "platforms/base/termination_watch.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/error.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;

fs::path service_program() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path() / "tarvel-test-service.exe";
}

TEST(TerminationWatch, CtrlCReachesTheWatchAndEndsTheProcessOnceTheWatchIsGone) {
    const test::TempDir dir;
    const fs::path report = dir / "report.txt";
    std::wstring command =
        L"\"" + service_program().native() + L"\" --console-interrupt \"" + report.native() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                               nullptr, nullptr, &startup, &child))
        << GetLastError();
    const DWORD waited = WaitForSingleObject(child.hProcess, 60000);
    DWORD exit_code = 0;
    GetExitCodeProcess(child.hProcess, &exit_code);
    if (waited != WAIT_OBJECT_0) {
        TerminateProcess(child.hProcess, 1);
    }
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    std::string line;
    std::getline(std::ifstream(report), line);
    EXPECT_EQ(line, "interrupted") << "exit code " << exit_code;
    // The second Ctrl+C, after the watch, ends the process as before (Wine's default
    // handling ends it with 0).
    EXPECT_NE(exit_code, 11U) << "the second Ctrl+C did not end the process";
    if (!test::under_wine()) {
        EXPECT_EQ(exit_code, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
    }
}

TEST(TerminationWatch, OneWatchAtATime) {
    const TerminationWatch watch({TerminationSignal::STOP}, [](TerminationSignal) {});
    EXPECT_THROW(TerminationWatch({TerminationSignal::INTERRUPT}, [](TerminationSignal) {}),
                 OSError);
}

}  // namespace
}  // namespace tarvel::platform
