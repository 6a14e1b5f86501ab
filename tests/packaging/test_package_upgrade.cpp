// Installing, upgrading, removing and purging the server package as apt does it, on a
// machine of its own (overlay_machine.hpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "packaging/built_packages.hpp"
#include "packaging/overlay_machine.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Takes the server package through install, upgrade, removal and purge inside an OverlayMachine.
// SetUp copies the current and the next server package into a folder that the machine is given,
// and notes which units fail before anything is installed. The single test is one chain in which
// each step starts from the state the step before it left, so the order cannot be changed.
// kept_state() condenses the files that must survive into a string, and the test compares that
// string after the upgrade and after the removal.
constexpr std::string_view DATA = "/var/lib/brovik-tarvel";

class PackageUpgradeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const auto missing = OverlayMachine::missing_tool()) {
            GTEST_SKIP() << *missing << " is not installed";
        }
        ASSERT_EQ(built_packages().failure, "");
        const fs::path packages = scratch_folder("upgrade-packages");
        // Both packages go into one folder and inside() finds them by file name, so the two
        // versions need different file names.
        for (const auto& pair : {built_packages().current, built_packages().next}) {
            fs::copy_file(pair.server, packages / pair.server.filename(),
                          fs::copy_options::overwrite_existing);
        }
        machine_ = std::make_unique<OverlayMachine>(packages);
        // Returning here skips the test body, so the body can use machine_ without checking it.
        if (!machine_->ready()) {
            GTEST_SKIP() << OverlayMachine::NOT_HERE;
        }
        // Taken before the first install, so units that already fail on this machine are not
        // blamed on the package.
        baseline_failures_ = machine_->failed_units();
    }

    // -y answers apt's questions, as nobody is there to do it. The result is handed back
    // unchecked, and the callers assert on the exit code with apt's output as the message.
    ProcessResult apt(const std::vector<std::string>& args) const {
        std::vector<std::string> command{"apt-get", "-y", "-q"};
        command.insert(command.end(), args.begin(), args.end());
        return machine_->run(command);
    }
    // The path has to contain a slash: apt-get then installs that file instead of looking up a
    // package of that name.
    static std::string inside(const PackagePair& pair) {
        return std::string(OverlayMachine::FILES) + "/" + pair.server.filename().string();
    }
    // The command's output; its first line is what --add-client prints, the identifier.
    std::string product(const std::vector<std::string>& args) const {
        std::vector<std::string> command{"brovik-tarvel-server"};
        command.insert(command.end(), args.begin(), args.end());
        const auto result = machine_->run(command);
        // An EXPECT, since an ASSERT cannot be used in a function that returns a value. After a
        // failure the caller goes on with whatever was printed.
        EXPECT_EQ(result.exit_code, 0) << testing::PrintToString(args) << "\n" << result.err;
        return result.out;
    }
    // add_client("running") registers /srv/running and returns the first output line without its
    // line break, ready to be built into paths and unit names.
    std::string add_client(const std::string& name) const {
        const std::string out = product({"--add-client", name, "/srv/" + name});
        return out.substr(0, out.find('\n'));
    }
    // What an upgrade must keep: the clients, their settings and tokens, the machine-wide
    // settings, the machine key and the services' units.
    std::string kept_state() const {
        // md5sum's errors are part of the text, so a file that disappears changes the result just
        // as an edited one does. The shell sorts the names it expands, so an unchanged state gives
        // the same text, and the ls listing adds the links that enable the units.
        return machine_
            ->shell(fmt::format(
                "cd {} && md5sum accounts.json clients/*/user.ini /etc/brovik-tarvel/machine.key "
                "/etc/systemd/system/BrovikTarvel* 2>&1; ls -l /etc/systemd/system/*.wants",
                DATA))
            .out;
    }
    // Compares the whole report of failed units with the baseline, so a unit that stops failing is
    // noticed too.
    void expect_no_new_failure(const std::string& step) const {
        EXPECT_EQ(machine_->failed_units(), baseline_failures_) << step;
    }

    std::unique_ptr<OverlayMachine> machine_;
    std::string baseline_failures_;
};

TEST_F(PackageUpgradeTest, AnUpgradeKeepsEverythingRemovalStopsAndPurgeLeavesTheData) {
    const auto& packages = built_packages();
    const auto installed = apt({"install", inside(packages.current)});
    ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
    EXPECT_TRUE(machine_->exists("/etc/brovik-tarvel"));

    // Two clients, one signed in with its service running, one whose service is stopped.
    const std::string running = add_client("running");
    const std::string stopped = add_client("stopped");
    // Also proves that DATA is the folder the program really uses; the later checks on kept files
    // depend on it.
    ASSERT_TRUE(machine_->exists(fmt::format("{}/clients/{}/user.ini", DATA, running)))
        << "the data folder is " << DATA;
    // Must happen before the service is installed, because the service's first save is what seals
    // the token. sed exits with 0 even if no line matched; the search for the sealed token further
    // down catches that.
    EXPECT_EQ(machine_
                  ->shell(fmt::format("sed -i 's/^oauth_token = $/oauth_token = kept-token/' "
                                      "{}/clients/{}/user.ini",
                                      DATA, stopped))
                  .exit_code,
              0);
    product({"--client", running, "--install-service"});
    product({"--client", stopped, "--install-service"});
    // No start command is given anywhere: installing a service is expected to start it as well, so
    // this client's service has to be stopped explicitly.
    product({"--client", stopped, "--stop-service"});
    const std::string running_unit = "BrovikTarvel-" + running + ".service";
    const std::string stopped_unit = "BrovikTarvel-" + stopped + ".service";
    const std::string before = machine_->show(running_unit)["MainPID"];
    ASSERT_EQ(machine_->show(running_unit)["ActiveState"], "active");
    // The service's first save sealed the token with the machine key; the same bytes
    // under the same key stay readable.
    const std::string token_line = "oauth_token = dpapi:";
    ASSERT_NE(machine_->read(fmt::format("{}/clients/{}/user.ini", DATA, stopped)).find(token_line),
              std::string::npos);
    // Taken once both units exist and the token is sealed, so that setting up the clients does not
    // count as a change.
    const std::string state = kept_state();

    const auto upgraded = apt({"install", inside(packages.next)});
    ASSERT_EQ(upgraded.exit_code, 0) << upgraded.out << upgraded.err;
    EXPECT_NE(machine_->run({"dpkg-query", "-W", "brovik-tarvel"}).out.find(packages.next.version),
              std::string::npos);
    EXPECT_EQ(kept_state(), state);
    // The service that ran runs the new program; the stopped one stays stopped.
    const auto after = machine_->show(running_unit);
    EXPECT_EQ(after.at("ActiveState"), "active");
    // A new process number shows a restart; an active state alone would also fit the old process
    // still running.
    EXPECT_NE(after.at("MainPID"), before);
    // For a process whose program file has been replaced, the kernel adds " (deleted)" to this
    // link. The exact comparison therefore fails if the old program is still running.
    EXPECT_EQ(machine_->run({"readlink", "/proc/" + after.at("MainPID") + "/exe"}).out,
              "/usr/bin/brovik-tarvel-server\n");
    EXPECT_EQ(machine_->show(stopped_unit)["ActiveState"], "inactive");
    const std::string listed = product({"--list-clients"});
    EXPECT_NE(listed.find(running + "\trunning\t"), std::string::npos) << listed;
    EXPECT_NE(listed.find(stopped + "\tstopped\t"), std::string::npos) << listed;
    expect_no_new_failure("upgrade");

    const auto removed = apt({"remove", "brovik-tarvel"});
    ASSERT_EQ(removed.exit_code, 0) << removed.out << removed.err;
    EXPECT_FALSE(machine_->exists("/usr/bin/brovik-tarvel-server"));
    // The unit file is still there after a removal, as the next check shows, so systemd must
    // report the service as stopped.
    EXPECT_EQ(machine_->show(running_unit)["ActiveState"], "inactive");
    EXPECT_EQ(kept_state(), state) << "a removal keeps every client, setting, key and unit";
    expect_no_new_failure("remove");

    const auto purged = apt({"purge", "brovik-tarvel"});
    ASSERT_EQ(purged.exit_code, 0) << purged.out << purged.err;
    EXPECT_NE(purged.out.find(fmt::format("the data folder {} stays", DATA)), std::string::npos)
        << purged.out;
    // ls prints nothing when no name matches and its complaint is discarded, so empty output means
    // that both the units and their enabling links are gone.
    EXPECT_EQ(machine_
                  ->shell("ls -d /etc/systemd/system/BrovikTarvel* "
                          "/etc/systemd/system/*.wants/BrovikTarvel* 2>/dev/null")
                  .out,
              "");
    // --all includes inactive units, so systemd must have forgotten the services and not merely
    // stopped them.
    EXPECT_EQ(
        machine_
            ->run({"systemctl", "list-units", "--all", "--plain", "--no-legend", "BrovikTarvel*"})
            .out,
        "");
    EXPECT_FALSE(machine_->exists("/etc/brovik-tarvel"));
    // The purge takes the configuration folder but not the clients' data, as its message checked
    // above announces.
    EXPECT_TRUE(machine_->exists(fmt::format("{}/clients/{}/user.ini", DATA, stopped)));
    expect_no_new_failure("purge");
}

}  // namespace
}  // namespace tarvel::test
