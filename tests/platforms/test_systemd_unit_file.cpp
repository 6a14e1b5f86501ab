// The unit files that stand for a service under systemd: systemd itself
// (systemd-analyze verify) must accept every one without a warning, and the product's
// configuration must come back from them unchanged.
#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "platforms/base/service_error.hpp"
#include "platforms/linux/systemd/systemctl.hpp"
#include "platforms/linux/systemd/unit_file.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::platform::systemd {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An existing account other than root that systemd does not warn about.
std::string local_account() {
    // Takes the first of the three names that the account database knows, so a machine with daemon
    // yields ".\daemon". The result is empty when none exists, and an empty account means running
    // as root in these tests, so a caller that needs a real user must check for it.
    for (const char* name : {"daemon", "bin", "sys"}) {
        if (::getpwnam(name) != nullptr) {
            return std::string(".\\") + name;
        }
    }
    return "";
}

// The baseline that each test changes in one or two places. The values mix blanks, quotes, a
// percent sign, a dollar sign, a backslash and a non-ASCII dash, because each of these can be
// altered by quoting or by systemd's own expansion. The program is quoted in the command line so
// that a path with blanks stays one argument.
ServiceConfig product_config(const std::string& program) {
    ServiceConfig config;
    config.command_line = "\"" + program + "\" --client acme --service";
    config.display_name = "Brovik Tarvel Server \u2014 Acme 100% \"North\"";
    config.description = "Uploads documents from the Brovik upload folders.";
    config.start_type = ServiceStartType::AutoStart;
    config.delayed_auto_start = true;
    // The delays differ on purpose from a single repeated value: RestartSec is expected to be
    // 60000ms, so the 300000ms delay can only come back if the unit keeps it elsewhere.
    config.failure_actions = {86400s, {60000ms, 60000ms, 300000ms}, true};
    config.environment = {{"PROGRAMDATA", "/srv/data with blanks"},
                          {"SSL_CERT_FILE", "/etc/ssl/a\"b%c$d"},
                          {"TARVEL_RESOURCE_DIR", "/opt/x\\y"}};
    return config;
}

// The label becomes the suffix of the generated test name, so it must be unique and hold only
// letters, digits and underscores.
struct UnitCase {
    std::string label;
    ServiceStartType start_type;
    bool delayed;
    bool with_account;
    bool non_crash;
};

// The disabled case keeps the delayed flag set although nothing starts automatically, so the round
// trip also shows that the flag is not dropped when it has no effect.
const std::vector<UnitCase> UNIT_CASES = {
    {"automatic_delayed", ServiceStartType::AutoStart, true, false, true},
    {"automatic", ServiceStartType::AutoStart, false, true, true},
    {"manual", ServiceStartType::DemandStart, false, true, false},
    {"disabled", ServiceStartType::Disabled, true, false, true},
};

class UnitFileTest : public testing::TestWithParam<UnitCase> {
  protected:
    void SetUp() override {
        // A program path with blanks and the characters systemd treats as specifiers and
        // variables; the link keeps it a real executable.
        program_ = dir_ / "Brovik Tarvel 100% $HOME" / "brovik-tarvel-server";
        // The folder must exist first, since creating a link does not create its parents.
        fs::create_directories(program_.parent_path());
        fs::create_symlink(TARVEL_SERVER_EXE, program_);
        config_ = product_config(program_.string());
        config_.start_type = GetParam().start_type;
        config_.delayed_auto_start = GetParam().delayed;
        config_.failure_actions.on_non_crash_failures = GetParam().non_crash;
        if (GetParam().with_account) {
            config_.account = local_account();
        }
    }

    test::TempDir dir_;
    fs::path program_;
    ServiceConfig config_;
};

// Both units go into the same folder under their real unit names, because the timer refers to the
// service by name and systemd has to find it there.
TEST_P(UnitFileTest, SystemdAcceptsTheUnitsWithoutAWarning) {
    const fs::path service = dir_ / service_unit_name("BrovikTarvel-acme");
    const fs::path timer = dir_ / timer_unit_name("BrovikTarvel-acme");
    test::write_file(service, service_unit_text(config_));
    test::write_file(timer, timer_unit_text("BrovikTarvel-acme", config_));

    const auto result =
        test::run_program("/usr/bin/systemd-analyze", {"verify", service.string(), timer.string()});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    // systemd-analyze ignores a setting it cannot parse with a warning and still exits 0.
    EXPECT_EQ(result.err, "") << service_unit_text(config_);
}

// The file is never written here: the configuration is read from the text, and the path is only
// passed along with it.
TEST_P(UnitFileTest, TheConfigurationComesBackUnchanged) {
    const fs::path file = dir_ / "unit.service";
    EXPECT_EQ(config_from_unit_text(service_unit_text(config_), file), config_);
}

INSTANTIATE_TEST_SUITE_P(StartTypes, UnitFileTest, testing::ValuesIn(UNIT_CASES),
                         [](const auto& info) { return info.param.label; });

// Matches a whole line, as the line breaks on both sides are part of the search. "Restart=no" is
// therefore not found inside "Restart=normal", but a first line, or a last one without a line
// break, is not found either.
bool has_line(const std::string& text, const std::string& line) {
    return text.find("\n" + line + "\n") != std::string::npos;
}

TEST(UnitFile, RunsTheServiceAsTheProductsServiceManagerWould) {
    ServiceConfig config = product_config("/opt/brovik tarvel/brovik-tarvel-server");
    config.account = local_account();
    ASSERT_FALSE(config.account.empty());
    // Drops the leading ".\", so ".\daemon" gives "daemon". The assertion before it matters, since
    // substr(2) throws on an empty string.
    const std::string name = config.account.substr(2);
    const std::string text = service_unit_text(config);

    // Escaping differs by setting. A percent sign is doubled in both Description and Environment,
    // but quotes and backslashes are escaped only in Environment: a"b%c$d becomes a\"b%%c$d, with
    // the dollar sign left alone. ExecStart quotes each argument separately, while
    // ConditionFileIsExecutable takes the path bare, blanks included.
    for (const std::string& line : std::vector<std::string>{
             "Type=notify", "UMask=0027", "KillMode=control-group", "Restart=on-failure",
             "RestartSec=60000ms", "StartLimitIntervalSec=0", "User=" + name,
             "WantedBy=multi-user.target", "StandardOutput=journal", "SyslogLevelPrefix=yes",
             "ConditionFileIsExecutable=/opt/brovik tarvel/brovik-tarvel-server",
             "ExecStart=\"/opt/brovik tarvel/brovik-tarvel-server\" \"--client\" \"acme\" "
             "\"--service\"",
             "Environment=\"PROGRAMDATA=/srv/data with blanks\" "
             "\"SSL_CERT_FILE=/etc/ssl/a\\\"b%%c$d\" \"TARVEL_RESOURCE_DIR=/opt/x\\\\y\"",
             "Description=Brovik Tarvel Server \u2014 Acme 100%% \"North\""}) {
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    }
    // Only the presence of the line is checked, because the group name depends on the machine's
    // account.
    EXPECT_NE(text.find("\nGroup="), std::string::npos) << text;
    EXPECT_FALSE(has_line(text, "RefuseManualStart=yes")) << text;
}

TEST(UnitFile, ADisabledServiceRefusesManualStarts) {
    ServiceConfig config = product_config("/usr/bin/brovik-tarvel-server");
    config.start_type = ServiceStartType::Disabled;
    EXPECT_TRUE(has_line(service_unit_text(config), "RefuseManualStart=yes"));
}

TEST(UnitFile, LocalSystemRunsAsRootWithoutAUserLine) {
    for (const std::string account : {"", "LocalSystem", "NT AUTHORITY\\SYSTEM", "root"}) {
        ServiceConfig config = product_config("/usr/bin/brovik-tarvel-server");
        config.account = account;
        const std::string text = service_unit_text(config);
        EXPECT_EQ(text.find("\nUser="), std::string::npos) << account;
    }
}

TEST(UnitFile, FailureActionsWithoutDelaysDoNotRestart) {
    ServiceConfig config = product_config("/usr/bin/brovik-tarvel-server");
    config.failure_actions = {};
    EXPECT_TRUE(has_line(service_unit_text(config), "Restart=no"));
    // One delay is enough to turn restarts on. With the last flag false the policy is on-abnormal,
    // which covers signals and timeouts but not a plain non-zero exit; the baseline, with the flag
    // true, gives on-failure.
    config.failure_actions = {86400s, {1000ms}, false};
    EXPECT_TRUE(has_line(service_unit_text(config), "Restart=on-abnormal"));
}

TEST(UnitFile, TheTimerStartsTheServiceAfterTheBootDelay) {
    const std::string text = timer_unit_text("BrovikTarvel", product_config("/usr/bin/x"));
    EXPECT_TRUE(has_line(text, "OnBootSec=120s")) << text;
    EXPECT_TRUE(has_line(text, "Unit=BrovikTarvel.service")) << text;
    EXPECT_TRUE(has_line(text, "WantedBy=timers.target")) << text;
}

TEST(UnitFile, ConfigurationsNoUnitCanHoldAreRefused) {
    // Returns nothing when the configuration is accepted, so a missing refusal fails the
    // comparison. Any other exception type passes through and fails the test.
    const auto code_of = [](const ServiceConfig& config) -> std::optional<WinError> {
        try {
            service_unit_text(config);
        } catch (const ServiceError& e) {
            return e.code();
        }
        return std::nullopt;
    };
    ServiceConfig relative = product_config("brovik-tarvel-server");
    EXPECT_EQ(code_of(relative), WinError::InvalidParameter);
    ServiceConfig empty = product_config("/usr/bin/x");
    empty.command_line = "";
    EXPECT_EQ(code_of(empty), WinError::InvalidParameter);
    ServiceConfig bad_variable = product_config("/usr/bin/x");
    // In turn: no name, a blank, an equals sign that would move the split between name and value,
    // a leading digit, and a line break that would start a new setting.
    for (const std::string name : {"", "A B", "A=B", "1ST", "A\nExecStartPre"}) {
        bad_variable.environment = {{name, "value"}};
        EXPECT_EQ(code_of(bad_variable), WinError::InvalidParameter) << name;
    }
    ServiceConfig unknown = product_config("/usr/bin/x");
    // The syntax is valid, so this refusal comes from looking the account up, and it has its own
    // code.
    unknown.account = ".\\no-such-account-tarvel";
    EXPECT_EQ(code_of(unknown), WinError::ServiceLogonFailed);
}

// A value that breaks a line would otherwise add settings of its own to the unit.
TEST(UnitFile, LineBreaksInValuesStayInsideTheirSetting) {
    ServiceConfig config = product_config("/usr/bin/x");
    config.display_name = "Acme\nExecStartPre=/bin/sh";
    config.environment = {{"PROGRAMDATA", "/srv\nExecStartPre=/bin/sh"}};
    const std::string text = service_unit_text(config);
    EXPECT_EQ(text.find("\nExecStartPre="), std::string::npos) << text;
    // The line breaks must still be in the configuration that comes back: they are encoded, not
    // stripped.
    EXPECT_EQ(config_from_unit_text(text, "x.service"), config);
}

TEST(UnitFile, AUnitWithoutTheProductsRecordIsNoService) {
    EXPECT_THROW(config_from_unit_text("[Unit]\nDescription=x\n[Service]\nExecStart=/bin/true\n",
                                       "admin.service"),
                 JSONDecodeError);
    // Here the record exists but command_line is a number instead of a string; a wrong type must
    // raise the same error as a missing record.
    EXPECT_THROW(
        config_from_unit_text("[X-BrovikTarvel]\nConfig={\"command_line\": 1}\n", "broken.service"),
        JSONDecodeError);
}

// The sub state decides only within "activating": "start" is a pending start, while "auto-restart"
// counts as stopped because the service is waiting between two runs. An active state outside the
// known ones gives the value 0 instead of an error.
TEST(ServiceState, UnitStatesMapToTheServiceManagersStates) {
    const struct {
        const char* active;
        const char* sub;
        ServiceState state;
    } cases[] = {
        {"active", "running", ServiceState::Running},
        {"reloading", "reload", ServiceState::Running},
        {"activating", "start", ServiceState::StartPending},
        {"activating", "auto-restart", ServiceState::Stopped},
        {"deactivating", "stop-sigterm", ServiceState::StopPending},
        {"inactive", "dead", ServiceState::Stopped},
        {"failed", "failed", ServiceState::Stopped},
        {"maintenance", "x", static_cast<ServiceState>(0)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(service_state(c.active, c.sub), c.state) << c.active << "/" << c.sub;
    }
}

}  // namespace
}  // namespace tarvel::platform::systemd
