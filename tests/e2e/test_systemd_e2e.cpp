// The product's services on a real systemd: systemd runs as PID 1 of its own PID and
// mount namespaces, with fresh tmpfs mounts on /run, /tmp, /var and /etc/systemd/system,
// so its boot clean-up, its journal and the units the test writes never reach the
// machine. The executable and its resources are copied into the namespace's /run
// first, because /tmp (where the build tree may lie) is hidden inside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_support.hpp"
#include "support/child_process.hpp"
#include "support/namespaced_systemd.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view SYSTEMD = "/lib/systemd/systemd";
constexpr std::string_view INSIDE = "/run/tarvel-e2e";
constexpr std::string_view UNIT = "BrovikTarvel.service";

// Runs as the namespace's first process; "set -e" keeps systemd from starting unless
// every mount is in place.
constexpr std::string_view NAMESPACE_SCRIPT = R"(set -e
mount --make-rprivate /
mount -t proc proc /proc
mount -t tmpfs tmpfs /run
mkdir -p /run/tarvel-e2e/data
cp "$1" /run/tarvel-e2e/brovik-tarvel-server
cp -r "$2" /run/tarvel-e2e/resources
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /var
mkdir -m 1777 /var/tmp
mount -t tmpfs tmpfs /etc/systemd/system
exec /lib/systemd/systemd --unit=basic.target
)";

std::string text_of(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

class SystemdNamespace {
  public:
    SystemdNamespace() {
        unshare_ = std::make_unique<ChildProcess>([] {
            const std::string resources = std::string(TARVEL_SOURCE_DIR) + "/resources";
            ::execl("/usr/bin/unshare", "unshare", "--pid", "--mount", "--fork", "/bin/sh", "-c",
                    NAMESPACE_SCRIPT.data(), "sh", TARVEL_SERVER_EXE, resources.c_str(),
                    static_cast<char*>(nullptr));
            return 127;
        });
        wait_until(
            [&] {
                systemd_pid_ = first_child(unshare_->pid());
                return systemd_pid_ > 0 || !alive();
            },
            10s);
    }
    ~SystemdNamespace() {
        // PID 1 of the namespace takes every process of it along.
        if (systemd_pid_ > 0) {
            send_signal(systemd_pid_, Signal::Kill);
        }
        unshare_->wait();
    }

    bool started() const { return systemd_pid_ > 0; }
    int pid() const { return systemd_pid_; }

    // Waits until systemd has reached its unit; false when it never gets there.
    bool ready() const {
        return started() && systemd_booted([this](const std::vector<std::string>& command) {
                   return run(command);
               });
    }

    ProcessResult run(const std::vector<std::string>& command) const {
        std::vector<std::string> args{"-t", std::to_string(systemd_pid_), "-m", "-p", "--"};
        args.insert(args.end(), command.begin(), command.end());
        return run_program("/usr/bin/nsenter", args);
    }

    // The product, as an administrator inside runs it: with its data folder, key and
    // resources in the namespace, and without the supervisor's database.
    ProcessResult product(const std::vector<std::string>& args,
                          const std::string& scm_dir = "") const {
        std::vector<std::string> command{"env",
                                         "-u",
                                         "TARVEL_SCM_DIR",
                                         "TARVEL_SCM_DIR=" + scm_dir,
                                         fmt::format("PROGRAMDATA={}/data", INSIDE),
                                         fmt::format("TARVEL_MACHINE_KEY={}/machine.key", INSIDE),
                                         fmt::format("TARVEL_RESOURCE_DIR={}/resources", INSIDE),
                                         fmt::format("{}/brovik-tarvel-server", INSIDE)};
        command.insert(command.end(), args.begin(), args.end());
        return run(command);
    }

    std::map<std::string, std::string> show(const std::vector<std::string>& names,
                                            std::string_view unit = UNIT) const {
        std::vector<std::string> command{"systemctl", "show"};
        for (const auto& name : names) {
            command.push_back("--property=" + name);
        }
        command.push_back(std::string(unit));
        std::map<std::string, std::string> properties;
        std::istringstream out(run(command).out);
        for (std::string line; std::getline(out, line);) {
            const auto equals = line.find('=');
            if (equals != std::string::npos) {
                properties[line.substr(0, equals)] = line.substr(equals + 1);
            }
        }
        return properties;
    }

    // The restart delay as an administrator would change it: a drop-in beside the unit.
    void set_restart_delay(std::string_view delay) const {
        ASSERT_EQ(run({"sh", "-c",
                       fmt::format("mkdir -p /etc/systemd/system/{0}.d && printf "
                                   "'[Service]\\nRestartSec={1}\\n' > "
                                   "/etc/systemd/system/{0}.d/delay.conf && systemctl "
                                   "daemon-reload",
                                   UNIT, delay)})
                      .exit_code,
                  0);
    }

    void kill_main_process() const {
        ASSERT_EQ(
            run({"systemctl", "kill", "--signal=SIGKILL", "--kill-whom=main", std::string(UNIT)})
                .exit_code,
            0);
    }

    std::string service_state(const std::string& scm_dir = "") const {
        const std::string out = product({"--status", "--json"}, scm_dir).out;
        const auto at = out.find("\"service_state\"");
        if (at == std::string::npos) {
            return out;
        }
        const auto begin = out.find('"', out.find(':', at)) + 1;
        return out.substr(begin, out.find('"', begin) - begin);
    }

  private:
    bool alive() const { return process_exists(unshare_->pid()) && !exited(); }
    bool exited() const {
        const std::string stat = text_of(fmt::format("/proc/{}/stat", unshare_->pid()));
        const auto close = stat.rfind(')');
        return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
    }

    std::unique_ptr<ChildProcess> unshare_;
    int systemd_pid_ = -1;
};

class SystemdE2ETest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "systemd as PID 1 of its own namespaces needs root";
        }
        if (!fs::exists(SYSTEMD) || !fs::exists("/usr/bin/unshare") ||
            !fs::exists("/usr/bin/nsenter")) {
            GTEST_SKIP() << "systemd, unshare or nsenter is not installed";
        }
        machine_ = std::make_unique<SystemdNamespace>();
        if (!machine_->started() || !machine_->ready()) {
            GTEST_SKIP() << "this host does not allow a systemd in its own PID and mount "
                            "namespaces (unshare --pid --mount --fork)";
        }
    }

    std::unique_ptr<SystemdNamespace> machine_;
};

TEST_F(SystemdE2ETest, AnInstalledServiceRunsUnderSystemdRestartsAfterACrashAndIsRemoved) {
    const auto install = machine_->product({"--install-service"});
    ASSERT_EQ(install.exit_code, 0) << install.err;

    // systemd itself accepts the unit as written, with the real executable in place.
    const auto verify =
        machine_->run({"systemd-analyze", "verify", "/etc/systemd/system/BrovikTarvel.service",
                       "/etc/systemd/system/BrovikTarvel.timer"});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_EQ(verify.err, "");

    auto properties = machine_->show({"ActiveState", "SubState", "MainPID", "Type", "UMask",
                                      "KillMode", "StatusText", "Environment"});
    EXPECT_EQ(properties["ActiveState"], "active");
    EXPECT_EQ(properties["SubState"], "running");
    EXPECT_EQ(properties["Type"], "notify");
    EXPECT_EQ(properties["UMask"], "0027");
    EXPECT_EQ(properties["KillMode"], "control-group");
    EXPECT_EQ(properties["StatusText"], "Running");
    EXPECT_NE(properties["Environment"].find("PROGRAMDATA=/run/tarvel-e2e/data"), std::string::npos)
        << properties["Environment"];
    EXPECT_EQ(machine_->service_state(), "running");

    // A delayed automatic service: its timer starts it after boot, not the unit itself.
    EXPECT_EQ(machine_->run({"systemctl", "is-enabled", "BrovikTarvel.timer"}).out, "enabled\n");
    EXPECT_EQ(machine_->run({"systemctl", "is-enabled", std::string(UNIT)}).out, "disabled\n");
    EXPECT_TRUE(wait_until([&] {
        return machine_->run({"journalctl", "-u", std::string(UNIT), "--no-pager"})
                   .out.find("The BrovikTarvel service has started.") != std::string::npos;
    }));

    // Every record of the daily log reaches the journal too, with its priority, so the
    // journal's own filter picks a service's warnings and errors.
    const auto journal = [&](const std::string& priority) {
        return machine_
            ->run(
                {"journalctl", "-u", std::string(UNIT), "-p", priority, "-o", "cat", "--no-pager"})
            .out;
    };
    EXPECT_TRUE(wait_until([&] {
        return journal("warning").find("Upload server not reachable") != std::string::npos;
    })) << journal("debug");
    EXPECT_EQ(journal("warning").find("Logging initialized"), std::string::npos);
    EXPECT_NE(journal("info").find("Logging initialized"), std::string::npos);
    EXPECT_EQ(journal("err").find("Upload server not reachable"), std::string::npos);
    EXPECT_NE(journal("err").find("Network error during validation"), std::string::npos);
    EXPECT_EQ(journal("debug").find("<6>"), std::string::npos) << "the prefix is read, not shown";

    // A crash restarts the service; the count is systemd's own.
    machine_->set_restart_delay("1s");
    const std::string first_pid = properties["MainPID"];
    machine_->kill_main_process();
    EXPECT_TRUE(wait_until([&] {
        auto now = machine_->show({"SubState", "MainPID", "NRestarts"});
        return now["SubState"] == "running" && now["NRestarts"] == "1" &&
               now["MainPID"] != first_pid && now["MainPID"] != "0";
    }));

    // A stop while the restart is pending stops the service for good.
    machine_->set_restart_delay("1h");
    machine_->kill_main_process();
    ASSERT_TRUE(
        wait_until([&] { return machine_->show({"SubState"})["SubState"] == "auto-restart"; }));
    EXPECT_EQ(machine_->service_state(), "stopped");
    const auto stop = machine_->product({"--stop-service"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    properties = machine_->show({"ActiveState", "SubState"});
    EXPECT_EQ(properties["ActiveState"], "inactive");
    EXPECT_EQ(properties["SubState"], "dead");

    const auto start = machine_->product({"--start-service"});
    EXPECT_EQ(start.exit_code, 0) << start.err;
    EXPECT_TRUE(wait_until([&] { return machine_->service_state() == "running"; }));

    const auto remove = machine_->product({"--remove-service"});
    EXPECT_EQ(remove.exit_code, 0) << remove.err;
    EXPECT_EQ(machine_->service_state(), "not_installed");
    EXPECT_NE(machine_->run({"test", "-e", "/etc/systemd/system/BrovikTarvel.service"}).exit_code,
              0);
    EXPECT_NE(machine_->run({"test", "-e", "/etc/systemd/system/BrovikTarvel.timer"}).exit_code, 0);
    EXPECT_EQ(machine_->show({"ActiveState"})["ActiveState"], "inactive");
}

// On a host that keeps the supervisor, the package's boot unit starts its automatic
// services, which live on after the boot command has ended, and stops them in order.
TEST_F(SystemdE2ETest, TheBootUnitStartsTheSupervisorsServicesWhichOutliveItsCommand) {
    const std::string scm = fmt::format("{}/scm", INSIDE);
    const auto install = machine_->product({"--install-service"}, scm);
    ASSERT_EQ(install.exit_code, 0) << install.err;
    ASSERT_EQ(machine_->product({"--stop-service"}, scm).exit_code, 0);
    EXPECT_EQ(machine_->service_state(scm), "stopped");
    // Automatic without the delay, so that the boot command starts it at once.
    ASSERT_EQ(
        machine_
            ->run({"sed", "-i", "s/\"delayed_auto_start\": true/\"delayed_auto_start\": false/",
                   scm + "/BrovikTarvel/config.json"})
            .exit_code,
        0);

    // The unit as the package installs it, with the program, the database and the data
    // folder inside the namespace.
    std::string unit =
        read_file(fs::path(TARVEL_SOURCE_DIR) / "packaging" / "brovik-tarvel-boot.service.in");
    const auto replace = [&unit](const std::string& from, const std::string& to) {
        for (auto at = unit.find(from); at != std::string::npos;
             at = unit.find(from, at + to.size())) {
            unit.replace(at, from.size(), to);
        }
    };
    replace("@TARVEL_BIN_DIR@", std::string(INSIDE));
    replace("@TARVEL_DOC_DIR@", "/usr/share/doc/brovik-tarvel");
    replace("/var/lib/brovik-tarvel-scm", scm);
    replace("Environment=TARVEL_SCM_DIR=" + scm,
            fmt::format("Environment=TARVEL_SCM_DIR={0} PROGRAMDATA={1}/data "
                        "TARVEL_MACHINE_KEY={1}/machine.key TARVEL_RESOURCE_DIR={1}/resources",
                        scm, INSIDE));
    const auto written = run_with_input(
        "/usr/bin/nsenter",
        {"-t", std::to_string(machine_->pid()), "-m", "-p", "--", "sh", "-c",
         "cat > /etc/systemd/system/brovik-tarvel-boot.service && systemctl daemon-reload"},
        unit);
    ASSERT_EQ(written.exit_code, 0) << written.err;

    const auto boot = machine_->run({"systemctl", "start", "brovik-tarvel-boot.service"});
    ASSERT_EQ(boot.exit_code, 0) << boot.err;
    EXPECT_TRUE(wait_until([&] { return machine_->service_state(scm) == "running"; }));
    EXPECT_TRUE(wait_until([&] {
        return machine_->show({"SubState"}, "brovik-tarvel-boot.service")["SubState"] == "exited";
    }));
    EXPECT_EQ(machine_->show({"ActiveState"}, "brovik-tarvel-boot.service")["ActiveState"],
              "active");
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(machine_->service_state(scm), "running") << "the supervisor outlives the command";

    const auto stop = machine_->run({"systemctl", "stop", "brovik-tarvel-boot.service"});
    EXPECT_EQ(stop.exit_code, 0) << stop.err;
    EXPECT_EQ(machine_->service_state(scm), "stopped");
}

}  // namespace
}  // namespace tarvel::test
