// The SCM backend of the service manager, with a stand-in service program that connects
// through the status channel and stops through the termination watch.
#include "platforms/base/service_manager.hpp"

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "common/path_text.hpp"
#include "platforms/base/service_status_channel.hpp"
#include "support/temp_dir.hpp"
#include "support/this_system.hpp"

namespace tarvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* WINE_KEEPS_NO_EXTRAS =
    "Wine's service manager keeps neither delayed automatic start nor failure actions";

fs::path this_program() {
    std::wstring path(MAX_PATH, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path);
}

// The stand-in service program, built beside the test binaries.
const fs::path& service_program() {
    static const fs::path program = this_program().parent_path() / "tarvel-test-service.exe";
    return program;
}

std::string current_user() {
    std::wstring name(256, L'\0');
    auto size = static_cast<DWORD>(name.size());
    GetUserNameW(name.data(), &size);
    name.resize(size - 1);
    return path_text(fs::path(name));
}

std::string quoted(const fs::path& path) {
    return "\"" + path_text(path) + "\"";
}

bool eventually(const std::function<bool()>& reached, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (reached()) {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return reached();
}

std::optional<WinError> error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ServiceError& e) {
        return e.code();
    }
    return std::nullopt;
}

// The SCM's own record of the service's status, with what the service manager's model
// leaves out (wait hint, exit codes).
SERVICE_STATUS_PROCESS scm_status(const std::string& name) {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service =
        OpenServiceW(manager, fs::path(utf8_path(name)).c_str(), SERVICE_QUERY_STATUS);
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                         sizeof(status), &needed);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    return status;
}

// Each test registers services of its own names and takes them away again, also after a
// failure: the Wine prefix keeps its SCM database for the whole run.
class ServiceManagerTest : public testing::Test {
  protected:
    void TearDown() override {
        for (const auto& name : names_) {
            try {
                stop_service(name);
            } catch (const ServiceError&) {
            }
            try {
                eventually([&] { return state(name) != ServiceState::StopPending; });
                delete_service(name);
            } catch (const ServiceError&) {
            }
        }
    }

    std::string new_name() {
        std::random_device random;
        names_.push_back("TarvelTest-" + std::to_string(random()));
        return names_.back();
    }

    // The product's settings for a client service: automatic and delayed, restarts after
    // 60 s, 60 s and 300 s within a day, also on non-crash failures.
    ServiceConfig config(const std::string& arguments = "") const {
        ServiceConfig config;
        config.command_line = quoted(program_) + " --log " + quoted(log_) + " " + arguments;
        config.display_name = "Brovik Tarvel Server \xE2\x80\x94 Test client";
        config.description = "Uploads documents from the Brovik upload folders.";
        config.start_type = ServiceStartType::DemandStart;
        config.delayed_auto_start = false;
        config.failure_actions = {std::chrono::seconds(86400), {60000ms, 60000ms, 300000ms}, true};
        config.environment = {{"TARVEL_TEST_SETTING", "from the service's key"}};
        return config;
    }

    static ServiceState state(const std::string& name) { return query_service_status(name).state; }

    std::vector<std::string> log_lines() const {
        std::ifstream in(log_);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    test::TempDir dir_;
    // A program path with blanks, as under "Program Files".
    fs::path program_ = dir_ / "Program Files" / "tarvel test service.exe";
    fs::path log_ = dir_ / "starts.log";

    void SetUp() override {
        fs::create_directories(program_.parent_path());
        fs::copy_file(service_program(), program_);
    }

  private:
    std::vector<std::string> names_;
};

TEST_F(ServiceManagerTest, AServiceRunsWithTheSettingsOfItsKeyAndStopsOnRequest) {
    const std::string name = new_name();
    create_service(name, config());
    const ServiceConfig read = query_service_config(name);
    EXPECT_EQ(read.command_line, config().command_line);
    EXPECT_EQ(read.display_name, config().display_name);
    EXPECT_EQ(read.description, config().description);
    EXPECT_EQ(read.start_type, ServiceStartType::DemandStart);
    EXPECT_EQ(read.account, "");
    EXPECT_EQ(read.environment, config().environment);
    EXPECT_EQ(state(name), ServiceState::Stopped);

    start_service(name, program_);
    ASSERT_TRUE(eventually([&] { return state(name) == ServiceState::Running; }));
    const auto process = query_service_status(name).process_id;
    ASSERT_TRUE(process.has_value());
    ASSERT_TRUE(eventually([&] { return log_lines().size() == 1; }));
    EXPECT_EQ(log_lines()[0], std::to_string(*process) + " from the service's key");

    stop_service(name);
    ASSERT_TRUE(eventually([&] { return state(name) == ServiceState::Stopped; }));
    EXPECT_EQ(scm_status(name).dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
    EXPECT_FALSE(query_service_status(name).process_id.has_value());
}

TEST_F(ServiceManagerTest, RefusalsCarryTheScmCodes) {
    const std::string name = new_name();
    EXPECT_EQ(error_of([&] { query_service_status(name); }), WinError::ServiceDoesNotExist);
    EXPECT_EQ(error_of([&] { start_service(name, program_); }), WinError::ServiceDoesNotExist);
    create_service(name, config());
    EXPECT_EQ(error_of([&] { create_service(name, config()); }), WinError::ServiceExists);
    EXPECT_EQ(error_of([&] { stop_service(name); }), WinError::ServiceNotActive);

    start_service(name, program_);
    ASSERT_TRUE(eventually([&] { return state(name) == ServiceState::Running; }));
    EXPECT_EQ(error_of([&] { start_service(name, program_); }), WinError::ServiceAlreadyRunning);
    stop_service(name);
    ASSERT_TRUE(eventually([&] { return state(name) == ServiceState::Stopped; }));

    ServiceConfig disabled = config();
    disabled.start_type = ServiceStartType::Disabled;
    change_service_config(name, disabled);
    EXPECT_EQ(error_of([&] { start_service(name, program_); }), WinError::ServiceDisabled);

    delete_service(name);
    EXPECT_EQ(error_of([&] { query_service_config(name); }), WinError::ServiceDoesNotExist);
    EXPECT_EQ(error_of([&] { delete_service(name); }), WinError::ServiceDoesNotExist);
}

TEST_F(ServiceManagerTest, AChangeReplacesTheWholeConfiguration) {
    const std::string name = new_name();
    create_service(name, config());
    ServiceConfig changed = config("--wait-hint 5000");
    changed.display_name = "Brovik Tarvel Server \xE2\x80\x94 Renamed";
    changed.description = "Another description.";
    changed.start_type = ServiceStartType::AutoStart;
    changed.environment = {{"TARVEL_CLIENT_ID", "acme"}};
    change_service_config(name, changed);
    ServiceConfig read = query_service_config(name);
    EXPECT_EQ(read.command_line, changed.command_line);
    EXPECT_EQ(read.display_name, changed.display_name);
    EXPECT_EQ(read.description, changed.description);
    EXPECT_EQ(read.start_type, ServiceStartType::AutoStart);
    EXPECT_EQ(read.environment, changed.environment);

    changed.environment.clear();
    change_service_config(name, changed);
    EXPECT_TRUE(query_service_config(name).environment.empty());
    const auto names = list_services();
    EXPECT_TRUE(std::binary_search(names.begin(), names.end(), name));
}

// The SCM logs the service on with the password; nobody reads it back.
TEST_F(ServiceManagerTest, AnAccountGoesToTheScmWithItsPasswordWhichNoQueryGives) {
    const std::string name = new_name();
    ServiceConfig as_user = config();
    as_user.account = ".\\" + current_user();
    as_user.password = "Right-pass-1";
    create_service(name, as_user);
    ServiceConfig read = query_service_config(name);
    EXPECT_EQ(read.account, as_user.account);
    EXPECT_EQ(read.password, "");

    as_user.account.clear();
    as_user.password.clear();
    change_service_config(name, as_user);
    read = query_service_config(name);
    EXPECT_EQ(read.account, "");
    EXPECT_EQ(read.password, "");
}

TEST_F(ServiceManagerTest, DelayedStartAndFailureActionsAreKept) {
    const std::string name = new_name();
    ServiceConfig automatic = config();
    automatic.start_type = ServiceStartType::AutoStart;
    automatic.delayed_auto_start = true;
    // Created also where the service manager keeps neither.
    create_service(name, automatic);
    if (test::under_wine()) {
        GTEST_SKIP() << WINE_KEEPS_NO_EXTRAS;
    }
    const ServiceConfig read = query_service_config(name);
    EXPECT_TRUE(read.delayed_auto_start);
    EXPECT_EQ(read.failure_actions, automatic.failure_actions);

    automatic.delayed_auto_start = false;
    automatic.failure_actions = {};
    change_service_config(name, automatic);
    const ServiceConfig cleared = query_service_config(name);
    EXPECT_FALSE(cleared.delayed_auto_start);
    EXPECT_TRUE(cleared.failure_actions.restart_delays.empty());
    EXPECT_FALSE(cleared.failure_actions.on_non_crash_failures);
}

TEST_F(ServiceManagerTest, TheStopIsPendingWithItsWaitHintUntilTheServiceEnds) {
    const std::string name = new_name();
    create_service(name, config("--wait-hint 7000 --stop-delay 2000"));
    start_service(name, program_);
    ASSERT_TRUE(eventually([&] { return state(name) == ServiceState::Running; }));
    stop_service(name);
    ASSERT_TRUE(eventually([&] { return state(name) != ServiceState::Running; }));
    const SERVICE_STATUS_PROCESS pending = scm_status(name);
    EXPECT_EQ(pending.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    EXPECT_EQ(pending.dwWaitHint, 7000U);
    ASSERT_TRUE(eventually([&] { return state(name) == ServiceState::Stopped; }));
}

TEST_F(ServiceManagerTest, AServiceThatEndsByItselfLeavesItsExitCode) {
    const std::string name = new_name();
    create_service(name, config("--exit-code 3"));
    start_service(name, program_);
    ASSERT_TRUE(eventually([&] { return state(name) == ServiceState::Stopped; }));
    ASSERT_EQ(log_lines().size(), 1U);
    const SERVICE_STATUS_PROCESS status = scm_status(name);
    EXPECT_EQ(status.dwWin32ExitCode, static_cast<DWORD>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(status.dwServiceSpecificExitCode, 3U);
}

TEST(ServiceStatusChannel, OutsideTheScmThereIsNoChannel) {
    EXPECT_FALSE(ServiceStatusChannel::connect().has_value());
}

}  // namespace
}  // namespace tarvel::platform
