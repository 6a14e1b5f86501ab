// The Server Manager's executable as real processes: one instance per session.
#include <gtest/gtest.h>

#include <unistd.h>

#include <QUuid>

#include <filesystem>
#include <string>

#include "core/clients/service_control.hpp"
#include "core/runtime/edition.hpp"
#include "platforms/base/service_manager.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;

// The order matters: the first manager must have logged its start before another program runs, or
// the later one could become the first instance itself. The child does not end by itself and is
// killed last.
TEST(ManagerProcess, ASecondStartShowsTheFirstWindowAndEndsAtOnce) {
    IsolatedMachine machine;
    // A fresh session id for each run keeps this instance apart from a manager already running in
    // the user's own session.
    const std::string session = "test-" + QUuid::createUuid().toString(QUuid::Id128).toStdString();
    ScopedEnv session_env("XDG_SESSION_ID", session);
    ScopedEnv platform("QT_QPA_PLATFORM", "offscreen");
    const fs::path log = machine.data_root() / "logs" / "server-manager.log";
    ChildProcess first([] {
        ::execl(TARVEL_MANAGER_EXE, TARVEL_MANAGER_EXE, static_cast<char*>(nullptr));
        // Reached only when execl fails, since a successful call replaces the process; 127 is the
        // shell's code for a command that could not be run.
        return 127;
    });
    ASSERT_TRUE(wait_until([&] {
        return fs::exists(log) &&
               read_file(log).find(" - INFO - Server Manager started") != std::string::npos;
    }));

    // With --tray a second start changes nothing.
    ProcessResult second = run_program(TARVEL_MANAGER_EXE, {"--tray"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    // The server program without arguments serves as the plain second start, the one that has to
    // raise the window.
    second = run_program(TARVEL_SERVER_EXE, {});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_TRUE(wait_until([&] {
        return read_file(log).find("Show requested by a second start") != std::string::npos;
    }));
    // First and last position agree only if the line occurs once, so the --tray start added none.
    const std::string text = read_file(log);
    EXPECT_EQ(text.find("Show requested by a second start"),
              text.rfind("Show requested by a second start"));
    first.kill_hard();
}

// The manager's executable also runs the command line's roles: the services it registers
// run the server program beside it, never the window's program.
TEST(ManagerProcess, AClientAddedOnTheManagersCommandLineRunsTheServerProgram) {
    IsolatedMachine machine;
    TempDir places;
    const ProcessResult added =
        run_program(TARVEL_MANAGER_EXE, {"--add-client", "Acme", (places / "acme").string()}, {});
    ASSERT_EQ(added.exit_code, 0) << added.err;
    // The new client's id is the first line printed; without a line break, substr takes the whole
    // output.
    const std::string id = added.out.substr(0, added.out.find('\n'));
    const core::ServiceControl control(fs::path(TARVEL_MANAGER_EXE).parent_path() /
                                       "brovik-tarvel-server");
    const std::string command_line =
        platform::query_service_config(core::get_service_name(core::ClientId(id))).command_line;
    // The expected line comes from a control built on the server program's path, so both sides
    // must agree exactly.
    EXPECT_EQ(command_line, control.service_command_line(core::ClientId(id)));
    EXPECT_EQ(command_line.find("brovik-tarvel-manager"), std::string::npos) << command_line;
    control.remove(core::ClientId(id));
}

}  // namespace
}  // namespace tarvel::test
